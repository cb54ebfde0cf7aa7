// One reading of "config/conf.ini" for a run: while a scope lives, the
// store's reads on the same thread answer from the file as first read in it.
// A change through the store on that thread is seen by the next read (it
// reads the file again); a scope inside another adds nothing.
#pragma once

#include <optional>

#include "config/ini.h"
#include "platform/error.h"

namespace korvane::config {

class ReadOnceScope {
 public:
  ReadOnceScope();
  ~ReadOnceScope();
  ReadOnceScope(const ReadOnceScope&) = delete;
  ReadOnceScope& operator=(const ReadOnceScope&) = delete;

 private:
  bool outermost_;
};

// The store's reading of the file, through the scope when one is active.
Result<IniDocument> loadConfigOnce();
// Called by every change of the file.
void forgetConfigReading();

}  // namespace korvane::config
