// Console colour sequences (ESC "[" digits and ";" then one ASCII letter),
// which the GUI shows and logs without.
#pragma once

#include <string>
#include <string_view>

namespace korvane::gui {

std::string stripColourCodes(std::string_view text);

}  // namespace korvane::gui
