#include "app/gui_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/env.h"
#include "platform/system.h"
#include "util/trusted_file.h"

namespace korvane::app {
namespace {

// The library runs with the program's rights, so it must be as much ours as
// the program: a regular file, no link, of this account or root, that no
// other account may write. The checks look at the open file, which is then
// the one loaded: a name swapped after them changes nothing.
Result<platform::OpenFile> openTrusted(const std::string& path) {
  auto file = platform::env().openRegularNoFollow(path);
  if (!file) {
    if (platform::isNotRegularFile(file.error())) return fail(path + " is not a regular file");
    return failWrap("GUI library", file.error());
  }
  const platform::FileInfo& info = file->info;
  if (info.uid != 0 && info.uid != ::geteuid()) return fail(path + " belongs to another account");
  if ((info.mode & 022) != 0) return fail(path + " may be written by other accounts");
  return file;
}

}  // namespace

Result<const gui::ModuleEntry*> loadGuiModule(const std::string& dir) {
  // Folders only root and this account can change, so nobody else can put
  // another file at the name.
  auto folder = util::trustedRealFolder(dir);
  if (!folder) return failWrap("GUI library", folder.error());
  std::string path = platform::joinPath(*folder, gui::kModuleFile);
  auto file = openTrusted(path);
  if (!file) return fail(file.error());
  // Every symbol now: a library that does not fit the program fails here,
  // not in the middle of the window.
  std::string opened = fmt::format("/proc/self/fd/{}", file->fd.get());
  void* handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(fmt::format("open GUI library: {}: {}", path, ::dlerror()));
  using EntryFn = const gui::ModuleEntry* (*)();
  auto entry = reinterpret_cast<EntryFn>(::dlsym(handle, gui::kModuleEntrySymbol));
  if (entry == nullptr) return fail(fmt::format("GUI library {} has no entry", path));
  return entry();
}

Result<const gui::ModuleEntry*> guiModule() {
  static const Result<const gui::ModuleEntry*> opened = []() -> Result<const gui::ModuleEntry*> {
    auto exe = platform::executablePath();
    if (!exe) return failWrap("GUI library", exe.error());
    return loadGuiModule(platform::dirName(*exe));
  }();
  return opened;
}

namespace {

// A stop signal may come before the library is loaded (start-up, or a load
// that fails): it is kept here, and the library loaded only to be run.
std::mutex closeMu;
bool closeAsked = false;
const gui::ModuleEntry* running = nullptr;  // the library, once it runs

// Null when a close was asked for already.
Result<const gui::ModuleEntry*> moduleToRun() {
  std::lock_guard lock(closeMu);
  if (closeAsked) return static_cast<const gui::ModuleEntry*>(nullptr);
  auto m = guiModule();
  if (m) running = *m;
  return m;
}

}  // namespace

void installGuiModule() {
  agent::frontEndOps().runGuiFunc.install(
      [](const std::string& version, const std::string& buildTime) -> agent::GuiOutcome {
        auto m = moduleToRun();
        if (!m) return {false, m.error()};
        if (*m == nullptr) return {true, std::nullopt};
        return (*m)->run(version, buildTime);
      });
  agent::frontEndOps().closeGuiFunc.install([] {
    std::lock_guard lock(closeMu);
    closeAsked = true;
    if (running != nullptr) running->requestClose();
  });
}

void resetGuiCloseForTesting() {
  std::lock_guard lock(closeMu);
  closeAsked = false;
  running = nullptr;
}

bool startupFailureBox(const std::string& title, const std::string& body) {
  auto m = guiModule();
  return m && (*m)->startupFailureBox(title, body);
}

}  // namespace korvane::app
