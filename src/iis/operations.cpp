#include "iis/operations.h"

#include "iis/runner.h"
#include "iis/scripts.h"
#include "iis/site_entries.h"

namespace korvane::iis {

Result<iisResult> callIIS(const iisRequest& request) {
  // The one rule for site names that reach the script, whoever built the request.
  if (!iisSiteNameValid(request.Site)) return fail(kReasonSiteName);
  auto out = runIISTemplate(operationsScriptText(), kOperationsScriptName, toJson(request),
                            kOperationLimit, request.Password);
  if (!out) return fail(out.error());
  auto result = decodeIISResult(lastLine(*out));
  if (!result) return failWrap("invalid IIS JSON result", result.error());
  return result;
}

platform::Hook<Result<iisResult>(const iisRequest& request)> callIISFunc{callIIS};

}  // namespace korvane::iis
