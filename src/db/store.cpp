/*
 * Reads several configuration values through the back end's own GetConfig, and makes and
 * recognises the two not-found errors, which isMissingRecord tests together.
 */
#include "db/store.h"

namespace korvane::db {

Result<std::map<std::string, std::string>> dbInterface::GetConfigs(
    const std::vector<std::string>& keys) {
  std::map<std::string, std::string> values;
  for (const auto& key : keys) {
    auto value = GetConfig(key);
    if (!value) return fail(value.error());
    values[key] = std::move(*value);
  }
  return values;
}

Error noRowsError() { return Error::typed(NoRows{}, kNoRowsText); }
bool isNoRows(const Error& e) { return e.has<NoRows>(); }

Error keyNotFoundError() { return Error::typed(KeyNotFound{}, kKeyNotFoundText); }
// The text counts as well, so an error that carries the words without the type still matches;
// isNoRows accepts the type alone.
bool isKeyNotFound(const Error& e) { return e.has<KeyNotFound>() || e.text() == kKeyNotFoundText; }

bool isMissingRecord(const Error& e) { return isNoRows(e) || isKeyNotFound(e); }

}  // namespace korvane::db
