#include "iis/operations.h"

#include "iis/redact.h"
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
  return readIISAnswer(lastLine(*out), request.Password);
}

Result<iisResult> readIISAnswer(std::string_view line, const std::string& secret) {
  if (auto failed = decodeIISFailure(line)) {
    failed->Message = redactSecret(failed->Message, secret);
    std::string text = "IIS local operation failed: " + failed->Message;
    return fail(Error::typed(std::move(*failed), std::move(text)));
  }
  auto result = decodeIISResult(line);
  if (!result) return failWrap("invalid IIS JSON result", result.error());
  return result;
}

platform::Hook<Result<iisResult>(const iisRequest& request)> callIISFunc{callIIS};

}  // namespace korvane::iis
