#include "app/gui_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/system.h"

namespace korvane::app {
namespace {

// The library runs with the program's rights, so it must be as much ours as
// the program: a regular file, no link, of this account or root, that no
// other account may write.
Status trusted(const std::string& path) {
  auto info = platform::env().lstat(path);
  if (!info) return failWrap("GUI library", info.error());
  if (info->type != platform::FileType::Regular) return fail(path + " is not a regular file");
  if (info->uid != 0 && info->uid != ::geteuid()) return fail(path + " belongs to another account");
  if ((info->mode & 022) != 0) return fail(path + " may be written by other accounts");
  return {};
}

Result<const gui::ModuleEntry*> open() {
  auto exe = platform::executablePath();
  if (!exe) return failWrap("GUI library", exe.error());
  std::string path = (std::filesystem::path(*exe).parent_path() / gui::kModuleFile).string();
  if (auto s = trusted(path); !s) return fail(s.error());
  // Every symbol now: a library that does not fit the program fails here,
  // not in the middle of the window.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(fmt::format("open GUI library: {}", ::dlerror()));
  using EntryFn = const gui::ModuleEntry* (*)();
  auto entry = reinterpret_cast<EntryFn>(::dlsym(handle, gui::kModuleEntrySymbol));
  if (entry == nullptr) return fail(fmt::format("GUI library {} has no entry", path));
  return entry();
}

}  // namespace

Result<const gui::ModuleEntry*> guiModule() {
  static const Result<const gui::ModuleEntry*> opened = open();
  return opened;
}

void installGuiModule() {
  agent::frontEndOps().runGuiFunc.install(
      [](const std::string& version, const std::string& buildTime,
         bool daemonServes) -> agent::GuiOutcome {
        auto m = guiModule();
        if (!m) return {false, m.error()};
        return (*m)->run(version, buildTime, daemonServes);
      });
}

bool startupFailureBox(const std::string& title, const std::string& body) {
  auto m = guiModule();
  return m && (*m)->startupFailureBox(title, body);
}

}  // namespace korvane::app
