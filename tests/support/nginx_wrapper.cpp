/*
 * Puts a shell script in the place of nginx and steers it through small files in one directory,
 * the only state the test and the script's processes share. set appends rules to the control file;
 * at each call the script raises the count for its action, looks up its step there and then exits,
 * waits or replaces itself with the real nginx. For a held call, a held file tells the test that
 * the script waits, and a release file lets it go on.
 */
#include "support/nginx_wrapper.h"
#include "support/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/system.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/wait_until.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Counts each call per action in <dir>/<action>.count and applies the last
// rule of <dir>/control ("<action> <step> <call>") that names this call.
constexpr const char* kScript = R"(#!/bin/sh
dir='@DIR@'
action=other
for arg in "$@"; do
  case "$arg" in
    -t) action=test ;;
    reload) action=reload ;;
  esac
done
count=0
[ -f "$dir/$action.count" ] && count=$(cat "$dir/$action.count")
count=$((count + 1))
echo "$count" > "$dir/$action.count"
step=pass
if [ -f "$dir/control" ]; then
  while read -r a s n; do
    if [ "$a" = "$action" ] && { [ "$n" = 0 ] || [ "$n" = "$count" ]; }; then step=$s; fi
  done < "$dir/control"
fi
case "$step" in
  fail) echo "nginx wrapper: $action $count refused" >&2; exit 1 ;;
  noop) exit 0 ;;
  slow) sleep @PAUSE@ ;;
  hold)
    : > "$dir/$action.held"
    i=0
    while [ ! -e "$dir/$action.release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
    if [ ! -e "$dir/$action.release" ]; then
      echo "nginx wrapper: held $action $count was never released" >&2
      exit 97
    fi
    ;;
esac
exec @NGINX@ "$@"
)";

// The words must match the case labels in kScript. "pass" has no label there, so it drops through
// to the exec of nginx.
const char* stepName(WrapperStep step) {
  switch (step) {
    case WrapperStep::Fail:
      return "fail";
    case WrapperStep::Noop:
      return "noop";
    case WrapperStep::Hold:
      return "hold";
    case WrapperStep::Slow:
      return "slow";
    case WrapperStep::Pass:
      break;
  }
  return "pass";
}

// Each placeholder stands once in kScript and must stay there: if find fails, replace throws
// std::out_of_range.
std::string render(const std::string& dir) {
  std::string text = kScript;
  text.replace(text.find("@DIR@"), 5, dir);
  text.replace(text.find("@NGINX@"), 7, NginxInstance::kBinary);
  text.replace(text.find("@PAUSE@"), 7, std::to_string(kWrapperSlowPause.count()));
  return text;
}

std::string programDir() {
  std::string base = trustedBaseDir();
  if (!base.empty()) return base;
  auto exe = platform::executablePath();
  return exe ? platform::dirName(*exe) : fs::current_path().string();
}

}  // namespace

NginxWrapper::NginxWrapper() {
  std::string tmpl = programDir() + "/nginx-wrapper-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so the real name is known only afterwards.
  // It creates the directory with mode 0700, hence the chmod below.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  binary_ = dir_ + "/nginx";
  writeAll(binary_, render(dir_));
  ::chmod(binary_.c_str(), 0755);
}

NginxWrapper::~NginxWrapper() {
  release("test");
  release("reload");
  // With an error code, remove_all reports a failure here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Appending keeps the order the script relies on: "reload fail 0" followed by "reload pass 1" lets
// the first reload through and fails the later ones. The temporary stream closes at the end of the
// statement, so the next call sees the rule.
void NginxWrapper::set(std::string_view action, WrapperStep step, int call) const {
  std::ofstream(dir_ + "/control", std::ios::app)
      << action << ' ' << stepName(step) << ' ' << call << '\n';
}

int NginxWrapper::calls(std::string_view action) const {
  return std::atoi(readAll(dir_ + "/" + std::string(action) + ".count").c_str());
}

// The script never removes the held file, so once one call of the action has been held this
// returns true at once.
bool NginxWrapper::waitHeld(std::string_view action, std::chrono::milliseconds limit) const {
  const std::string marker = dir_ + "/" + std::string(action) + ".held";
  return waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, limit);
}

// The release file stays as well, so later Hold calls of the action go on without waiting.
void NginxWrapper::release(std::string_view action) const {
  writeAll(dir_ + "/" + std::string(action) + ".release", "");
}

}  // namespace korvane::testing
