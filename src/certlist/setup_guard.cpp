/*
 * Gates work on one stored flag, running the set-up flow when asked to.
 */
#include "certlist/setup_guard.h"

#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "config/store.h"

namespace korvane::certlist {

platform::Hook<void()> initConfigFlowFunc(InitConfigFlow);

bool checkInit() {
  // A setting that cannot be read counts as not set up.
  auto v = config::GetConfig("", "is_init");
  return v && *v == "1";
}

Guard InitGuide(bool exitIfNot) {
  if (checkInit()) return Guard::Ready;
  if (exitIfNot) {
    colorLine(util::Color::Yellow, "程序未初始化，请先初始化程序");
    return Guard::NotSetUp;
  }
  colorLine(util::Color::Yellow, "程序未初始化，现在开始初始化流程");
  // Ready here means only that the flow returned; the flag is not read again.
  initConfigFlowFunc();
  return Guard::Ready;
}

}  // namespace korvane::certlist
