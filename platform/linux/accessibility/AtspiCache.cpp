/*
 * Packs a state array's first two 32-bit words into one 64-bit set, the first word as the low
 * half.
 */
#include "platform/linux/accessibility/AtspiCache.h"

namespace glowmark::atspi {

std::uint64_t statesOf(GVariant* words) {
  std::uint64_t states = 0;
  const gsize count = g_variant_n_children(words);
  // Words past the second are ignored; an empty array gives zero.
  for (gsize index = 0; index < count && index < 2; ++index) {
    GVariantPtr word(g_variant_get_child_value(words, index));
    states |= static_cast<std::uint64_t>(g_variant_get_uint32(word.get())) << (32 * index);
  }
  return states;
}

}  // namespace glowmark::atspi
