#pragma once

#include <string>
#include <string_view>

namespace glowmark::json {

// Appends `text` as a JSON string literal, quotes included, the way nlohmann::json writes valid UTF-8: the
// two-character escapes where JSON has them, other control characters as \u00xx, every other byte as it
// is. Text that is not UTF-8 is the caller's to handle.
void appendString(std::string& out, std::string_view text);

}  // namespace glowmark::json
