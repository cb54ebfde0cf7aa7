/*
 * Checks how deployment errors are turned into reason codes and messages. The table test builds
 * nested errors and passes each to reasonCodeFor, which looks through wraps and joins and chooses
 * by the kind of error, not by its position. The other tests fix the message formats and what can
 * be reached from an error: fetch, write, reload and nginx errors expose their cause, while a
 * target error keeps its failures as data outside the chain of causes. Compile-time checks come
 * first and restrict how an error may be searched.
 */
#include "agent/deploy_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::agent {
namespace {

// A detail found in a temporary error would outlive it: only a named error
// may be asked.
template <class E>
concept FindsDetail = requires { std::declval<E>().template find<NginxDeployErrorKind>(); };
template <class E>
concept HasDetail = requires { std::declval<E>().template has<NginxDeployErrorKind>(); };
static_assert(FindsDetail<const Error&> && HasDetail<const Error&>);
static_assert(FindsDetail<Error&> && HasDetail<Error&>);
// declval gives an rvalue for a plain type and an lvalue for a reference type. The const rvalue
// needs its own check, because it could otherwise bind to a const lvalue overload and return a
// pointer into a dying object.
static_assert(!FindsDetail<Error> && !HasDetail<Error>);
static_assert(!FindsDetail<const Error> && !HasDetail<const Error>);

// Builds one failed target whose RefID follows from its name, so "site-b" gets "ref-site-b". RefID
// is read from the stored name because the parameter has already been moved from.
TargetFailure target(std::string name, std::string code, Error cause) {
  TargetFailure t;
  t.TargetType = "pem";
  t.TargetName = std::move(name);
  t.RefID = "ref-" + t.TargetName;
  t.ReasonCode = std::move(code);
  t.Wrap = std::move(cause);
  return t;
}

// One row of the table. The error is made by a function, so each one is built only when its row
// runs.
struct ReasonCase {
  const char* name;
  std::function<Error()> make;
  std::string code;
};

TEST(ReasonCodeFor, FindsTheCodeAnywhereInTheChain) {
  const std::vector<ReasonCase> cases = {
      {"nginx deploy error deep in a join beside a write error",
       [] {
         // The write error comes first and lies nearer the top, yet the nginx error two wraps down
         // decides the code.
         return Error::join({WriteError(Error("disk full")),
                             Error::wrap("deploy", Error::wrap("site a", NginxDeployError(
                                                                             "tls_verify_failed",
                                                                             Error("old cert"))))});
       },
       "tls_verify_failed"},
      {"nginx deploy error wrapping a write error",
       [] { return NginxDeployError("rollback_failed", WriteError(Error("x"))); },
       "rollback_failed"},
      {"fetch error", [] { return Error::wrap("task", FetchError(Error("timeout"))); },
       "fetch_failed"},
      {"fetch error before write error",
       [] { return Error::join({WriteError(Error("a")), FetchError(Error("b"))}); },
       "fetch_failed"},
      {"write error", [] { return Error::wrap("record", WriteError(Error("ro"))); },
       "write_failed"},
      {"target error gives its first target's code",
       [] {
         // With several failed targets the first one's code stands for all, so the order of the
         // list matters.
         return Error::wrap("list", TargetError({target("a", "reload_failed", Error("x")),
                                                 target("b", "write_failed", Error("y"))}));
       },
       "reload_failed"},
      {"target error beside reload error",
       [] {
         // The reload error is first in the join, but the target error takes precedence over it.
         return Error::join({ReloadError(Error("r")),
                             TargetError({target("a", "nginx_config_failed", Error("x"))})});
       },
       "nginx_config_failed"},
      {"target error without targets is passed over",
       [] { return Error::join({TargetError({}), ReloadError(Error("r"))}); },
       "reload_failed"},
      {"target failure's fetch cause is not part of the chain",
       [] { return TargetError({target("a", "write_failed", FetchError(Error("x")))}); },
       "write_failed"},
      {"target failure's nginx cause is not part of the chain",
       [] {
         // The failure's own ReasonCode wins. Its cause is an nginx error, which would give
         // "deploy_locked" if the search went into it.
         return TargetError(
             {target("a", "reload_failed", NginxDeployError("deploy_locked", Error("busy")))});
       },
       "reload_failed"},
      {"reload error", [] { return Error::wrap("svc", ReloadError(Error("exit 1"))); },
       "reload_failed"},
      {"plain error", [] { return Error::wrap("a", Error("b")); }, "unknown"},
      {"system error", [] { return Error::sys(5, "open"); }, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonCodeFor(c.make()), c.code);
  }
}

TEST(DeployErrors, TextsAndCauses) {
  const Error cause("connection reset");
  EXPECT_EQ(FetchError(cause).text(), "fetch: connection reset");
  EXPECT_EQ(WriteError(cause).text(), "write: connection reset");
  EXPECT_EQ(ReloadError(cause).text(), "reload: connection reset");
  EXPECT_EQ(NginxDeployError("nginx_config_failed", cause).text(),
            "nginx_config_failed: connection reset");

  // The cause stays reachable for kinds that unwrap.
  Error fetch = FetchError(Error::sys(104, "read"));
  // The system code is found through the fetch wrapper, so callers can still tell which system
  // error lay beneath.
  EXPECT_EQ(platform::sysCode(fetch), 104);
  // Kept in a named variable because find rejects temporaries, and the pointer it returns refers
  // to a detail held by this error.
  const Error wrapped = Error::wrap("x", NginxDeployError("deploy_locked", cause));
  auto* nginx = wrapped.find<NginxDeployErrorKind>();
  ASSERT_NE(nginx, nullptr);
  EXPECT_EQ(nginx->Reason, "deploy_locked");
}

TEST(DeployErrors, TargetErrorTexts) {
  auto a = target("site-a", "reload_failed", Error("exit status 1"));
  auto b = target("site-b", "write_failed", Error("read-only"));
  EXPECT_EQ(a.text(), "pem/site-a [reload_failed]: exit status 1");
  EXPECT_EQ(TargetError({a}).text(), "pem/site-a [reload_failed]: exit status 1");
  // Several failures give the count and the first target's text only; site-b is left out of the
  // message and is reachable just through Targets.
  EXPECT_EQ(TargetError({a, b}).text(),
            "2 target(s) failed: pem/site-a [reload_failed]: exit status 1");

  Error e = TargetError({a, b});
  // The failures are stored as data and not as causes. That is why sysCode below gives 0 for a
  // target whose own cause carries code 5, unlike the fetch error above, which gives 104.
  EXPECT_TRUE(e.causes().empty());
  auto* kind = e.find<TargetErrorKind>();
  ASSERT_NE(kind, nullptr);
  ASSERT_EQ(kind->Targets.size(), 2u);
  EXPECT_EQ(kind->Targets[1].RefID, "ref-site-b");
  EXPECT_EQ(platform::sysCode(TargetError({target("c", "x", Error::sys(5, "w"))})), 0);
}

}  // namespace
}  // namespace korvane::agent
