/*
 * Writes text as a quoted JSON string literal, copying each run of plain bytes whole and escaping
 * the special bytes between the runs.
 */
#include "json/JsonString.h"

#include <algorithm>

namespace glowmark::json {

void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Bytes from 0x80 up count as plain because the char is compared as unsigned.
  const auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
  out.push_back('"');
  while (!text.empty()) {
    const auto special = std::ranges::find_if_not(text, plain);
    out.append(text.begin(), special);
    if (special == text.end()) break;
    const char c = *special;
    // Drops the plain run and the special byte after it, so the next search starts past that byte.
    text.remove_prefix(static_cast<std::size_t>(special - text.begin()) + 1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(hex[static_cast<unsigned char>(c) & 0xf]);
    }
  }
  out.push_back('"');
}

}  // namespace glowmark::json
