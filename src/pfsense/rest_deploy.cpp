/*
 * Installs a certificate on a pfSense device through the REST client and proves the result by
 * reading it back. DeployVerified turns the refid into an id, reads the object, patches it when
 * its digest differs, applies HAProxy when asked, and reads once more. A reload state stored per
 * device and refid tells a later run whether the last one for that digest got to the end. Errors
 * from the client go through stepFailed, which picks the reason code.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pfsense/errors.h"
#include "pfsense/reload_state.h"
#include "pfsense/rest.h"
#include "platform/clock.h"
#include "util/json_depth.h"

namespace korvane::pfsense {
namespace {

// The order decides: an ended context wins over a protocol error, and that over the HTTP status.
// With kApplyFailed as fallback, a 403 gives kAuthFailed and a 500 gives kApplyFailed.
std::string classifyAPIErr(const Error& e, const char* fallback) {
  if (isContextError(e)) return reason::kUnreachable;
  if (e.has<RESTProtocolError>()) return reason::kProtocol;
  if (auto* a = e.find<APIError>()) {
    if (a->Status == 401 || a->Status == 403) return reason::kAuthFailed;
    if (a->Status == 404) return reason::kRefIDNotFound;
  }
  return fallback;
}

std::unexpected<Error> stepFailed(const Error& e, const char* fallback) {
  return fail(deployErr(classifyAPIErr(e, fallback), e));
}

// The object read by id is the target's: a device whose ids and refids
// disagree gets nothing written, and a read-back of another object proves
// nothing.
Status ofRefID(const CertificatePayload& c, int64_t id, const std::string& refid) {
  if (c.RefID == refid) return {};
  return fail(restProtocolError(fmt::format("certificate id {} holds refid {}, not {}", id,
                                            c.RefID, refid)));
}

}  // namespace

std::string reloadStateKey(const std::string& device, const std::string& refid) {
  return "pfsense:reload:" + device + ":" + refid;
}

Result<Deployed> DeployVerified(const Context& ctx, const Client& client, StateStore& store,
                                const DeployRequest& req) {
  const std::string& refid = req.refid;
  const std::string fresh = sha256OfCRT(req.crt);
  auto id = ResolveCertID(ctx, client, refid);
  if (!id) return stepFailed(id.error(), reason::kUnreachable);
  auto current = client.GetCertificateByID(ctx, *id);
  if (!current) return stepFailed(current.error(), reason::kUnreachable);
  if (auto st = ofRefID(*current, *id, refid); !st)
    return stepFailed(st.error(), reason::kProtocol);

  const std::string stateKey = reloadStateKey(req.device, refid);
  auto state = loadReloadState(store, stateKey);
  Deployed out;
  const bool same = sha256OfCRT(current->Crt) == fresh;
  // Equal digests alone do not end the run. A state that is absent, not ok or for another digest
  // means the reload or read-back may not have finished, so the run goes on without a PATCH.
  if (same && state && state->sha256 == fresh && state->ok) {
    out.readBack = std::move(*current);
    return out;
  }
  if (!same) {
    if (auto st = client.UpdateCertificate(ctx, *id, req.crt, req.key); !st)
      return stepFailed(st.error(), reason::kApplyFailed);
    out.changed = true;
  }
  if (req.reload) {
    // The false state makes the next run reload again although the device already holds the
    // certificate. Its own save result is dropped so that the step's error is the one returned.
    if (auto st = client.ApplyHAProxy(ctx); !st) {
      (void)saveReloadState(store, stateKey, fresh, false);
      return stepFailed(st.error(), reason::kReloadFailed);
    }
  }
  auto back = client.GetCertificateByID(ctx, *id);
  if (!back) {
    (void)saveReloadState(store, stateKey, fresh, false);
    return stepFailed(back.error(), reason::kUnreachable);
  }
  if (auto st = ofRefID(*back, *id, refid); !st) {
    (void)saveReloadState(store, stateKey, fresh, false);
    return stepFailed(st.error(), reason::kProtocol);
  }
  if (sha256OfCRT(back->Crt) != fresh) {
    (void)saveReloadState(store, stateKey, fresh, false);
    return fail(deployErr(reason::kVerifyMismatch,
                          Error(fmt::format("post-PATCH sha256 mismatch on {}/{}", req.device, refid))));
  }
  if (auto st = saveReloadState(store, stateKey, fresh, true); !st) return fail(st.error());
  out.readBack = std::move(*back);
  return out;
}

}  // namespace korvane::pfsense
