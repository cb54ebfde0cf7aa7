/*
 * Saves a JSON value as indented text in a file of mode 0600. Both public overloads share one
 * template, which encodes before it touches the disk, so a value that cannot be encoded leaves
 * directories and file as they were.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "util/files.h"

namespace korvane::util {
namespace {

template <class J>
Result<std::string> encode(const J& value) {
  try {
    // Dumping throws on a string that is not valid UTF-8; the catch turns that into a failed
    // result.
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

template <class J>
Status writeJSON(const std::string& path, const J& value) {
  auto text = encode(value);
  if (!text) return fail(text.error());
  const std::string dir = platform::dirName(path);
  if (!dir.empty()) {
    if (auto st = platform::env().createDirs(dir, 0700); !st) return st;
  }
  return replaceAtomic(path, *text, 0600);
}

}  // namespace

Status writeLocalJSON(const std::string& path, const nlohmann::ordered_json& value) {
  return writeJSON(path, value);
}

Status writeLocalJSON(const std::string& path, const nlohmann::json& value) {
  return writeJSON(path, value);
}

}  // namespace korvane::util
