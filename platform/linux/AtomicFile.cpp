#include "platform/AtomicFile.h"

#include <glib.h>

#include "platform/linux/KeyFiles.h"

namespace glowmark {

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  GErrorHandle error;
  if (!g_file_set_contents_full(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out())) {
    return error.message();
  }
  return std::nullopt;
}

}  // namespace glowmark
