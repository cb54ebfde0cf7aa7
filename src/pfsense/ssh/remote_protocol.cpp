/*
 * Builds the PHP text sent to a device and reads back the single result line its output must hold.
 * programText embeds the request ahead of the program. While output arrives, LimitedBuffer caps it
 * and ResultWatch tells when the result line is complete; parseRemoteOutput then turns that line
 * into data or an error. Both find the line by the same marker at the start of a line, and the
 * last such line wins.
 */
#include "pfsense/ssh/remote_protocol.h"

#include <algorithm>

#include "pfsense/errors.h"
#include "pfsense/inventory.h"
#include "util/json_depth.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

constexpr std::string_view kMarker = "BRISVAL-RESULT:";

Error protocolError(std::string message) {
  return remoteError(reason::kProtocol, std::move(message));
}

std::vector<std::string> textList(const nlohmann::json& details, const char* key) {
  std::vector<std::string> out;
  auto it = details.find(key);
  if (it == details.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Fields that are missing or of the wrong type are passed over, so a malformed failure report
// still comes out as a failure, with kApplyFailed when no reason is given.
Error failureOf(const nlohmann::json& j) {
  RemoteError r;
  if (auto it = j.find("reason"); it != j.end() && it->is_string()) r.Reason = *it;
  if (r.Reason.empty()) r.Reason = reason::kApplyFailed;
  if (auto it = j.find("message"); it != j.end() && it->is_string())
    r.Message = cutBytes(it->get<std::string>(), 300);
  if (auto it = j.find("details"); it != j.end() && it->is_object()) {
    if (auto rb = it->find("rolledBack"); rb != it->end() && rb->is_boolean()) r.RolledBack = *rb;
    r.Uses = textList(*it, "uses");
    r.Names = textList(*it, "names");
  }
  return remoteError(std::move(r));
}

}  // namespace

size_t LimitedBuffer::write(std::string_view data) {
  // With a cap of 10 and 8 bytes held, a write of 5 keeps 2, sets the flag and returns 5. Filling
  // the buffer exactly is no overflow.
  size_t room = max_ - std::min(max_, data_.size());
  if (data.size() > room) overflowed_ = true;
  data_.append(data.substr(0, std::min(room, data.size())));
  return data.size();
}

std::string programText(const nlohmann::ordered_json& request, std::string_view program) {
  // The request sits in a single-quoted PHP string. Base64 has neither quotes nor backslashes, so
  // no request content can end that string early.
  std::string out = "<?php $BRISVAL_REQUEST = '";
  out += util::base64Encode(request.dump());
  out += "'; ?>";
  out += program;
  return out;
}

namespace {

// Where the last result line's JSON starts, or npos.
size_t resultStart(std::string_view out) {
  size_t at = out.rfind(std::string("\n").append(kMarker));
  if (at != std::string_view::npos) return at + 1 + kMarker.size();
  if (out.starts_with(kMarker)) return kMarker.size();
  return std::string_view::npos;
}

}  // namespace

// Stop calling at the first true: later calls look for a line feed in new bytes only and may
// answer false.
bool ResultWatch::complete(std::string_view out) {
  const std::string lineMarker = std::string("\n").append(kMarker);
  // A marker may straddle what was looked at and what is new.
  size_t from = scanned_ > lineMarker.size() ? scanned_ - lineMarker.size() : 0;
  // Older bytes of the current line held no line feed, or an earlier call would have returned
  // true.
  size_t lineEndFrom = scanned_;
  for (size_t at = out.find(lineMarker, from); at != std::string_view::npos;
       at = out.find(lineMarker, at + 1)) {
    line_ = at + lineMarker.size();
    lineEndFrom = line_;
  }
  if (line_ == std::string_view::npos && out.starts_with(kMarker)) {
    line_ = kMarker.size();
    lineEndFrom = line_;
  }
  scanned_ = out.size();
  if (line_ == std::string_view::npos) return false;
  return out.find('\n', std::max(lineEndFrom, line_)) != std::string_view::npos;
}

Result<nlohmann::json> parseRemoteOutput(std::string_view out) {
  size_t at = resultStart(out);
  if (at == std::string_view::npos) {
    return fail(protocolError(
        "pfSense returned no result; ensure the SSH user can execute commands and "
        "/usr/local/bin/php exists"));
  }
  auto line = out.substr(at);
  // Output that ended without a line feed is taken to its end.
  line = line.substr(0, line.find('\n'));
  // Text nested too deeply is not parsed at all and becomes null; bad JSON gives a discarded value
  // instead of an exception. Neither is an object, so both fail the check below.
  std::string text = util::trimSpace(line);
  nlohmann::json j = util::checkJsonNesting(text) ? nlohmann::json::parse(text, nullptr, false)
                                                  : nlohmann::json();
  auto protocol = j.is_object() ? j.find("protocol") : j.end();
  if (!j.is_object() || protocol == j.end() || !protocol->is_number_integer() || *protocol != 1)
    return fail(protocolError("Cannot parse the pfSense response"));
  auto ok = j.find("ok");
  if (ok != j.end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = j.find("data");
    return data == j.end() ? nlohmann::json() : *data;
  }
  return fail(failureOf(j));
}

std::string printableTail(std::string_view bytes, size_t n) {
  // Cut before filtering, so the result can be shorter than n: the last 5 bytes of "abc\r\ndef"
  // give "def".
  if (bytes.size() > n) bytes = bytes.substr(bytes.size() - n);
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\t' || c == '\n') out += ' ';
    else if (c >= 0x20 && c <= 0x7e) out += static_cast<char>(c);
  }
  return util::trimSpace(out);
}

}  // namespace korvane::pfsense
