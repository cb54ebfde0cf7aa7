// What travels over the SSH exec channel: the program text sent to the
// device's PHP interpreter, the capped output buffers and the result line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::pfsense {

inline constexpr const char* kRemoteCommand = "/usr/local/bin/php";
inline constexpr size_t kStdoutCap = 4u << 20;
inline constexpr size_t kStderrCap = 64u << 10;

// Keeps what fits and drops the rest; a write always counts as whole so
// the remote side is never held up.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  size_t write(std::string_view data);
  const std::string& bytes() const { return data_; }
  // More was written than kept.
  bool overflowed() const { return overflowed_; }

 private:
  size_t max_;
  std::string data_;
  bool overflowed_ = false;
};

// The device program as carried by this build.
std::string_view deviceProgram();
// Prefix with the request in Base64, then the program byte for byte.
std::string programText(const nlohmann::ordered_json& request, std::string_view program);

// Whether output that only grows holds a result line up to its line feed;
// each new byte is looked at once.
class ResultWatch {
 public:
  bool complete(std::string_view out);

 private:
  size_t scanned_ = 0;
  size_t line_ = std::string_view::npos;  // where the last result line's JSON starts
};
// "data" of a successful result, or the remote failure it reports.
Result<nlohmann::json> parseRemoteOutput(std::string_view out);
// The last n bytes with only printable ASCII kept, trimmed.
std::string printableTail(std::string_view bytes, size_t n);

}  // namespace korvane::pfsense
