// Stepping over Lua code inside nginx text: the braces, quotes and comments of
// a *_by_lua_block body follow Lua's rules, not nginx's.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace korvane::nginx {

// From pos (just past the "{" of a Lua block) to the offset of the "}" that
// closes the block.
Result<size_t> skipLuaBlock(std::string_view text, size_t pos);

// pos is the offset of the first "[" of a long bracket with level "=" signs;
// returns the offset just past its closing bracket.
Result<size_t> skipLuaLong(std::string_view text, size_t pos, size_t level);

// The number of "=" signs when a long bracket ("[", "="..., "[") opens at pos.
std::optional<size_t> luaLongBracket(std::string_view text, size_t pos);

}  // namespace korvane::nginx
