// The interactive console menu: a numbered menu over the certificate list,
// after the pairing prompts when the host is not set up.
#pragma once

#include <string>

#include "cli/menu/input.h"
#include "platform/error.h"

namespace korvane::cli {

struct MenuTexts {
  std::string version;
  std::string buildTime;
};

// Fails only when pairing was cancelled or given up.
Status RunInteractiveMenu(MenuInput& in, const MenuTexts& texts);

// Makes the menu, over standard input, the front end that "-i" opens.
void installMenuOperations(const MenuTexts& texts);

}  // namespace korvane::cli
