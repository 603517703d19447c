#pragma once

#include <cstddef>

namespace glowmark {

// Whether a caller's line is followed by at least kLinePadding more bytes of the same buffer. The JSON
// reader works in wide strides and reads up to that far past the end (the values there never matter);
// without them it must first copy the line.
inline constexpr std::size_t kLinePadding = 64;
enum class LinePadding { absent, readable };

}  // namespace glowmark
