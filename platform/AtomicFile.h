#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glowmark {

// Replaces `file` with `bytes` through a temporary file in the same folder that takes its place in one
// step, so readers see the old or the new content, never a mix (one that opened the old file keeps all of
// it). The file's mode is 0644 whatever the process's mask. Absent on success, else a readable
// description; a failed write leaves no temporary file behind.
[[nodiscard]] std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                                             std::string_view bytes);

// Removes what interrupted atomic writes of `file` left behind: files named "<file>.XXXXXX" (six letters or
// digits, as the temporary files of these writes are named) beside it. Only for files that one process
// alone writes, after its own write has succeeded.
void removeInterruptedWrites(const std::filesystem::path& file);

}  // namespace glowmark
