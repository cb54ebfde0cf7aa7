#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "app/startup.h"

namespace korvane::app {
namespace {

constexpr std::string_view kCodeOption = "code";
constexpr size_t kNearMiss = 2;  // edits that still read as the code option
constexpr std::string_view kRedacted = "[redacted]";

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct OptionSpelling {
  bool code = false;
  size_t equals = std::string_view::npos;  // where an inline value starts
};

// Any number of dashes, then a name a few edits from "code" in any case;
// "--code-stdin" is a flag of its own and takes no value.
OptionSpelling spellingOf(std::string_view arg) {
  size_t dashes = arg.find_first_not_of('-');
  if (dashes == 0 || dashes == std::string_view::npos) return {};
  size_t equals = arg.find('=', dashes);
  std::string name(arg.substr(dashes, equals == std::string_view::npos ? arg.npos : equals - dashes));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.empty() || name == "code-stdin") return {};
  return {editDistance(name, kCodeOption) <= kNearMiss, equals};
}

}  // namespace

std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (size_t i = 1; i < args.size(); ++i) {
    auto spelling = spellingOf(args[i]);
    if (!spelling.code) continue;
    if (spelling.equals != std::string_view::npos)
      out[i] = args[i].substr(0, spelling.equals + 1) + std::string(kRedacted);
    else if (i + 1 < args.size())
      out[i + 1] = std::string(kRedacted);
  }
  return out;
}

}  // namespace korvane::app
