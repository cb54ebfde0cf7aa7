#include "util/json_error.h"

#include <string_view>

namespace korvane::util {

std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // The library quotes the input after these: the token it stopped in, or
  // the number that overflowed.
  for (std::string_view echo : {"; last read:", " parsing '"})
    if (auto at = text.find(echo); at != std::string_view::npos) text = text.substr(0, at);
  return std::string(text);
}

}  // namespace korvane::util
