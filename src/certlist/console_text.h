// Printing the Chinese console texts of the certificate list.
#pragma once

#include <string_view>

#include "util/output.h"

namespace korvane::certlist {

// One coloured line; a trailing line end of text is the line's own.
void colorLine(util::Color c, std::string_view text);

}  // namespace korvane::certlist
