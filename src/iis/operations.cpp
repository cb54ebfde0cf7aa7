#include "iis/operations.h"

#include "iis/runner.h"
#include "iis/scripts.h"

namespace korvane::iis {

Result<iisResult> callIIS(const iisRequest& request) {
  // The script takes the name as data, whatever its characters; only its
  // length is bounded, as that of a site entry.
  if (request.Site.size() > kMaxIISSiteNameBytes) return fail(kSiteNameTooLong);
  auto out = runIISTemplate(operationsScriptText(), kOperationsScriptName, toJson(request),
                            kOperationLimit, request.Password);
  if (!out) return fail(out.error());
  auto result = decodeIISResult(lastLine(*out));
  if (!result) return failWrap("invalid IIS JSON result", result.error());
  return result;
}

platform::Hook<Result<iisResult>(const iisRequest& request)> callIISFunc{callIIS};

}  // namespace korvane::iis
