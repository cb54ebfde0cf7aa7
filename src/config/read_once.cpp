/*
 * Holds one parsed copy per thread while a scope is active, so repeated loads copy it instead of
 * reading the file; forgetConfigReading empties the slot but leaves the scope active.
 */
#include "config/read_once.h"

#include "config/store.h"

namespace korvane::config {
namespace {

struct ReadOnce {
  bool active = false;
  std::optional<IniDocument> doc;  // the file as first read in the scope
};
thread_local ReadOnce readOnce;

}  // namespace

ReadOnceScope::ReadOnceScope() : outermost_(!readOnce.active) { readOnce.active = true; }

ReadOnceScope::~ReadOnceScope() {
  if (!outermost_) return;
  readOnce.active = false;
  readOnce.doc.reset();
}

Result<IniDocument> loadConfigOnce() {
  if (readOnce.active && readOnce.doc) return *readOnce.doc;
  auto doc = loadIniFile(kConfigFile);
  // A failed load is not kept, so the next call tries the file again.
  if (doc && readOnce.active) readOnce.doc = *doc;
  return doc;
}

void forgetConfigReading() { readOnce.doc.reset(); }

}  // namespace korvane::config
