/*
 * Predicts whether Qt could open a window by probing the display servers named by the environment.
 * windowSystemAvailable takes the candidates in order, and canStart sends each name to the X
 * probe, the Wayland probe or neither. The first candidate that passes ends the search; otherwise
 * the reasons gathered on the way are joined into one error. The environment is read anew on each
 * call and nothing is cached.
 */
#include "gui/window_system.h"

#include <xcb/xcb.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/env.h"

namespace korvane::gui {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece.
// platformCandidates drops them itself.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// The connection Qt's xcb platform makes, made and dropped.
Status xcbReachable() {
  std::string display = envText("DISPLAY");
  if (display.empty()) return fail("DISPLAY is not set");
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the error is read from it before
  // xcb_disconnect frees it, and the disconnect is needed in both cases.
  int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (err != 0) return fail(fmt::format("cannot connect to display {}", display));
  return {};
}

Status waylandReachable() {
  std::string name = envText("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  // An absolute name is used as it stands and needs no runtime directory. Otherwise "wayland-0"
  // under "/run/user/1000" becomes "/run/user/1000/wayland-0".
  if (!name.starts_with("/")) {
    std::string runtime = envText("XDG_RUNTIME_DIR");
    if (runtime.empty()) return fail("XDG_RUNTIME_DIR is not set");
    path = runtime + "/" + name;
  }
  // No connection is made here: an entry of type Other at the path is enough.
  auto info = platform::env().lstat(path);
  if (!info || info->type != platform::FileType::Other)
    return fail(fmt::format("no Wayland compositor at {}", path));
  return {};
}

Status canStart(const std::string& name) {
  if (name == "xcb") return xcbReachable();
  if (name.starts_with("wayland")) return waylandReachable();
  // offscreen, minimal, vnc, linuxfb, eglfs: nothing to reach beforehand.
  return {};
}

}  // namespace

std::vector<std::string> platformCandidates() {
  std::vector<std::string> out;
  // "wayland;xcb:x=1" gives "wayland" and "xcb". A non-empty variable settles the list, so the
  // session variables below are not consulted.
  if (std::string chosen = envText("QT_QPA_PLATFORM"); !chosen.empty()) {
    for (const auto& entry : split(chosen, ';'))
      if (std::string name = entry.substr(0, entry.find(':')); !name.empty()) out.push_back(name);
    return out;
  }
  // Qt's own choice without the variable: Wayland in a Wayland session
  // (but not under GNOME, where Qt keeps to X), X otherwise.
  std::string desktop = envText("XDG_CURRENT_DESKTOP") + envText("XDG_SESSION_DESKTOP");
  // A substring search, because the desktop variable can hold a list such as "ubuntu:GNOME".
  bool gnome = desktop.find("GNOME") != std::string::npos || desktop.find("gnome") != std::string::npos;
  if (envText("XDG_SESSION_TYPE") == "wayland" && !gnome) return {"wayland"};
  return {"xcb"};
}

Status windowSystemAvailable() {
  std::vector<std::string> why;
  for (const auto& name : platformCandidates()) {
    auto s = canStart(name);
    if (s) return {};
    why.push_back(name + ": " + s.error().text());
  }
  return fail(fmt::format("no window system: {}", fmt::join(why, "; ")));
}

}  // namespace korvane::gui
