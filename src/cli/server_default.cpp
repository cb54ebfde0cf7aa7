/*
 * Picks the server URL offered at pairing: the configured gui_server_url, or a built-in address
 * when that is empty or cannot be read.
 */
#include "cli/activation_flow.h"
#include "config/store.h"

namespace korvane::cli {

std::string defaultServerUrl() {
  std::string url = config::GetConfig("", "gui_server_url").value_or("");
  return url.empty() ? "https://mirvo.example.com/" : url;
}

}  // namespace korvane::cli
