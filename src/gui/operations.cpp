/*
 * Holds the one shared GuiOperations, built on the first call.
 */
#include "gui/operations.h"

namespace korvane::gui {

GuiOperations& guiOps() {
  static GuiOperations ops;
  return ops;
}

}  // namespace korvane::gui
