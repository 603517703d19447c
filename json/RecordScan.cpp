#include "json/RecordScan.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "json/Json.h"

// simdjson's On-Demand parser runs its first stage (UTF-8 validation, raw control characters, the positions
// of every structural character) and checks the grammar as this walk visits every value; the walk checks
// each string's escapes itself, 64 bytes at a time and without copying, where simdjson's DOM parser would
// copy every string into its tape: most of a rollout's bytes are tool output the lifecycle never reads.
// Only simdjson's public API is used. Acceptance matches the DOM parser exactly (fuzzed against it).

namespace glowmark {
namespace {

// The parser rejects a non-empty array or object nested this deep (empty ones are not counted).
constexpr std::size_t kMaxDepth = 1024;

// The On-Demand parser and a padded copy of the line, reused from line to line.
struct Buffers {
  simdjson::ondemand::parser parser{json::kMaxDocumentBytes};
  std::unique_ptr<char[]> copy;
  std::size_t copyCapacity = 0;
};

// A copy of the line with the padding the first stage reads past the end.
const char* paddedCopy(std::string_view line, Buffers& buffers) {
  if (buffers.copyCapacity < line.size() || !buffers.copy) {
    buffers.copy.reset(new (std::nothrow) char[line.size() + kLinePadding]);
    if (!buffers.copy) return nullptr;
    buffers.copyCapacity = line.size();
  }
  std::memcpy(buffers.copy.get(), line.data(), line.size());
  std::memset(buffers.copy.get() + line.size(), 0, kLinePadding);
  return buffers.copy.get();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int32_t hex4(const char* p) {
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

struct StringEnd {
  const char* end;  // the closing quote, or null when an escape is invalid
  bool escaped;
  bool unicode = false;  // among the escapes, at least one \u
};

// Quotes and backslashes among the 64 bytes at `p`, one bit per byte.
struct Block {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t simple = 0;  // bytes that may follow a backslash alone (not "u"); a kernel may leave it 0
};

// The bytes that an odd run of backslashes escapes; `carry` says whether the byte after the block is one.
inline std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslashes &= ~carry;
  const std::uint64_t followsEscape = backslashes << 1 | carry;
  const std::uint64_t oddStarts = backslashes & ~kEven & ~followsEscape;
  std::uint64_t sum;
  carry = __builtin_add_overflow(oddStarts, backslashes, &sum) ? 1 : 0;
  return (kEven ^ (sum << 1)) & followsEscape;
}

// What may follow a backslash: 1 for the one-letter escapes, 2 for "u", 0 for anything else.
constexpr auto kEscapes = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (const char c : std::string_view("\"\\/bfnrt")) kinds[static_cast<unsigned char>(c)] = 1;
  kinds['u'] = 2;
  return kinds;
}();

// Checks the escapes of a string whose first byte is `p` (just past the opening quote), 64 bytes at a
// time with BLOCK_AT. The first stage has already checked UTF-8 and raw control characters and that the
// string is closed, and the buffer is padded, so whole blocks can be read. A macro rather than a template:
// each copy must be compiled for its own instruction set, which inlining across targets does not allow.
#define GLOWMARK_SCAN_STRING(NAME, BLOCK_AT)                                                            \
  StringEnd NAME(const char* p) {                                                                       \
    std::uint64_t carry = 0;                                                                            \
    const char* skipBefore = p; /* the second half of a surrogate pair, already checked */              \
    bool escaped = false;                                                                               \
    bool unicode = false;                                                                               \
    for (;; p += 64) {                                                                                  \
      const Block block = BLOCK_AT(p);                                                                  \
      const std::uint64_t escapes = escapedBytes(block.backslashes, carry);                             \
      const std::uint64_t quotes = block.quotes & ~escapes;                                             \
      const std::uint64_t inside = quotes ? (quotes & -quotes) - 1 : ~std::uint64_t{0};                 \
      escaped = escaped || (escapes & inside) != 0;                                                     \
      for (std::uint64_t pending = escapes & inside & ~block.simple; pending; pending &= pending - 1) { \
        const char* at = p + __builtin_ctzll(pending);                                                  \
        const std::uint8_t kind = kEscapes[static_cast<unsigned char>(*at)];                            \
        if (kind == 1 || at < skipBefore) continue;                                                     \
        if (kind == 0) return {nullptr, true};                                                          \
        unicode = true;                                                                                 \
        const std::int32_t unit = hex4(at + 1);                                                         \
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return {nullptr, true};                     \
        if (unit >= 0xD800 && unit <= 0xDBFF) { /* must be followed by an escaped low one */            \
          if (at[5] != '\\' || at[6] != 'u') return {nullptr, true};                                    \
          const std::int32_t low = hex4(at + 7);                                                        \
          if (low < 0xDC00 || low > 0xDFFF) return {nullptr, true};                                     \
          skipBefore = at + 11;                                                                         \
        }                                                                                               \
      }                                                                                                 \
      if (quotes) return {p + __builtin_ctzll(quotes), escaped, unicode};                               \
    }                                                                                                   \
  }

using ScanString = StringEnd (*)(const char*);

#if defined(__x86_64__)

[[gnu::always_inline]] inline Block blockSse2(const char* p) {
  Block block;
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::ptrdiff_t{16} * part));
    const auto bits = [](__m128i matches) {
      return std::uint64_t(std::uint16_t(_mm_movemask_epi8(matches)));
    };
    block.quotes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))) << (16 * part);
    block.backslashes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))) << (16 * part);
  }
  return block;
}

// The one-letter escapes (" \\ / b f n r t) by nibbles: a byte is one when the bits that its low and its
// high nibble select share a bit. High nibbles 2, 5, 6 and 7 get bits 0 to 3. Repeated for each 16-byte
// lane of the widest registers.
constexpr auto lanes(std::array<char, 16> lane) {
  std::array<char, 64> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = lane[i % 16];
  return table;
}
constexpr auto kLowNibbles =
    lanes({0, 0, 0b1101, 0, 0b1000, 0, 0b0100, 0, 0, 0, 0, 0, 0b0010, 0, 0b0100, 0b0001});
constexpr auto kHighNibbles = lanes({0, 0, 0b0001, 0, 0, 0b0010, 0b0100, 0b1000, 0, 0, 0, 0, 0, 0, 0, 0});

[[gnu::target("avx2"), gnu::always_inline]] inline Block blockAvx2(const char* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLowNibbles.data()));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kHighNibbles.data()));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  Block block;
  for (int part = 0; part < 2; ++part) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::ptrdiff_t{32} * part));
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble)),
                         _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
    const int shift = 32 * part;
    block.quotes |=
        std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')))))
        << shift;
    block.backslashes |=
        std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')))))
        << shift;
    block.simple |= std::uint64_t(std::uint32_t(
                        ~_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256()))))
                    << shift;
  }
  return block;
}

[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline Block blockAvx512(const char* p) {
  const __m512i low = _mm512_loadu_si512(kLowNibbles.data());
  const __m512i high = _mm512_loadu_si512(kHighNibbles.data());
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i bytes = _mm512_loadu_si512(p);
  const __m512i classes =
      _mm512_and_si512(_mm512_shuffle_epi8(low, _mm512_and_si512(bytes, nibble)),
                       _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)));
  return {_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')),
          _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\')), _mm512_test_epi8_mask(classes, classes)};
}

// clang-format off
GLOWMARK_SCAN_STRING(scanStringSse2, blockSse2)
[[gnu::target("avx2")]] GLOWMARK_SCAN_STRING(scanStringAvx2, blockAvx2)
[[gnu::target("avx512f,avx512bw")]] GLOWMARK_SCAN_STRING(scanStringAvx512, blockAvx512)
    // clang-format on

    ScanString stringKernel(StringKernel kernel) {
  // The widest kernel this processor runs, chosen once.
  static const ScanString widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw")) return &scanStringAvx512;
    if (__builtin_cpu_supports("avx2")) return &scanStringAvx2;
    return &scanStringSse2;
  }();
  return kernel == StringKernel::widest ? widest : &scanStringSse2;
}

#else

inline Block blockPortable(const char* p) {
  Block block;
  for (int i = 0; i < 64; ++i) {
    block.quotes |= std::uint64_t(p[i] == '"') << i;
    block.backslashes |= std::uint64_t(p[i] == '\\') << i;
  }
  return block;
}

GLOWMARK_SCAN_STRING(scanStringPortable, blockPortable)

ScanString stringKernel(StringKernel) {
  return &scanStringPortable;
}

#endif

enum class Slot { none, type, timestamp, payload, payloadType, name, callId, role, originator };

Slot slotOf(std::string_view key, bool inPayload) {
  if (inPayload) {
    if (key == "type") return Slot::payloadType;
    if (key == "name") return Slot::name;
    if (key == "call_id") return Slot::callId;
    if (key == "role") return Slot::role;
    if (key == "originator") return Slot::originator;
    return Slot::none;
  }
  if (key == "type") return Slot::type;
  if (key == "timestamp") return Slot::timestamp;
  if (key == "payload") return Slot::payload;
  return Slot::none;
}

std::optional<std::string_view>* field(RecordScan& scan, Slot slot) {
  switch (slot) {
    case Slot::type:
      return &scan.type;
    case Slot::timestamp:
      return &scan.timestamp;
    case Slot::payloadType:
      return &scan.payloadType;
    case Slot::name:
      return &scan.name;
    case Slot::callId:
      return &scan.callId;
    case Slot::role:
      return &scan.role;
    case Slot::originator:
      return &scan.originator;
    case Slot::none:
    case Slot::payload:
      break;
  }
  return nullptr;
}

void clearPayload(RecordScan& scan) {
  scan.payloadType = scan.name = scan.callId = scan.role = scan.originator = std::nullopt;
}

// Visits every value of the document in order, so that the parser checks the whole grammar, every number
// and literal, and that nothing follows the top value; checks every string's escapes and the nesting depth
// as the DOM parser does; and notes the members the lifecycle reads first.
class Walk {
 public:
  // Reads `text` (the line or its padded copy) and points the member texts it notes into `origin`.
  Walk(const char* text, const char* origin, ScanString scanString)
      : text_(text), origin_(origin), scanString_(scanString) {}

  std::optional<RecordScan> run(simdjson::ondemand::document& document) {
    simdjson::ondemand::json_type type;
    if (document.type().get(type) != simdjson::SUCCESS) return std::nullopt;
    if (type == simdjson::ondemand::json_type::object) {
      scan_.object = true;
      simdjson::ondemand::object object;
      if (document.get_object().get(object) != simdjson::SUCCESS || !members(object, Frame::root, 0)) {
        return std::nullopt;
      }
    } else if (type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array array;
      if (document.get_array().get(array) != simdjson::SUCCESS || !elements(array, 0)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Past the last token, the document has no current location: nothing follows the top value.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return scan_;
  }

 private:
  enum class Frame { root, payload, other };

  // Inside `depth` non-empty containers, as the DOM parser counts: empty ones are not counted.
  bool members(simdjson::ondemand::object& object, Frame frame, std::size_t depth) {
    bool first = true;
    for (auto member : object) {
      if (first && depth + 1 >= kMaxDepth) return false;
      first = false;
      simdjson::ondemand::field field;
      // A field result hands its value over only as an rvalue.
      if (std::move(member).get(field) != simdjson::SUCCESS) return false;
      const char* key = field.key().raw();
      const StringEnd name = scanString_(key);
      if (!name.end) return false;
      scan_.unicodeEscapes = scan_.unicodeEscapes || name.unicode;
      Slot slot = Slot::none;
      if (frame != Frame::other) {
        if (name.escaped) {
          scan_.escaped = true;
        } else {
          slot = slotOf(std::string_view(key, name.end - key), frame == Frame::payload);
        }
      }
      if (!value(field.value(), slot, depth + 1)) return false;
    }
    return true;
  }

  bool elements(simdjson::ondemand::array& array, std::size_t depth) {
    bool first = true;
    for (auto element : array) {
      if (first && depth + 1 >= kMaxDepth) return false;
      first = false;
      simdjson::ondemand::value item;
      if (element.get(item) != simdjson::SUCCESS || !value(item, Slot::none, depth + 1)) return false;
    }
    return true;
  }

  bool value(simdjson::ondemand::value item, Slot slot, std::size_t depth) {
    using Type = simdjson::ondemand::json_type;
    Type type;
    if (item.type().get(type) != simdjson::SUCCESS) return false;
    std::optional<std::string_view>* target = field(scan_, slot);
    if (slot == Slot::payload) {
      clearPayload(scan_);
      scan_.payloadObject = type == Type::object;
    } else if (target != nullptr) {
      *target = std::nullopt;
    }
    switch (type) {
      case Type::object: {
        simdjson::ondemand::object object;
        return item.get_object().get(object) == simdjson::SUCCESS &&
               members(object, slot == Slot::payload ? Frame::payload : Frame::other, depth);
      }
      case Type::array: {
        simdjson::ondemand::array array;
        return item.get_array().get(array) == simdjson::SUCCESS && elements(array, depth);
      }
      case Type::string: {
        simdjson::ondemand::raw_json_string raw;
        if (item.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
        const StringEnd string = scanString_(raw.raw());
        if (!string.end) return false;
        scan_.unicodeEscapes = scan_.unicodeEscapes || string.unicode;
        if (target != nullptr) {
          if (string.escaped) scan_.escaped = true;
          // Into the caller's line, not the padded copy it may have been read from.
          *target = std::string_view(origin_ + (raw.raw() - text_), string.end - raw.raw());
        }
        return true;
      }
      case Type::number: {
        simdjson::ondemand::number number;
        return item.get_number().get(number) == simdjson::SUCCESS;
      }
      case Type::boolean: {
        bool truth;
        return item.get_bool().get(truth) == simdjson::SUCCESS;
      }
      case Type::null: {
        bool null;
        return item.is_null().get(null) == simdjson::SUCCESS && null;
      }
    }
    return false;
  }

  const char* text_;
  const char* origin_;
  ScanString scanString_;
  RecordScan scan_;
};

std::optional<RecordScan> scanWith(Buffers& buffers, std::string_view line, LinePadding padding,
                                   StringKernel kernel) {
  const char* text = padding == LinePadding::readable ? line.data() : paddedCopy(line, buffers);
  if (!text) return std::nullopt;
  // The parser's own depth limit stays above ours, so that ours, counted as the DOM parser counts, decides.
  if (buffers.parser.capacity() < line.size() || buffers.parser.max_depth() < kMaxDepth + 1) {
    if (buffers.parser.allocate(std::max(line.size(), buffers.parser.capacity()), kMaxDepth + 1) !=
        simdjson::SUCCESS) {
      return std::nullopt;
    }
  }
  simdjson::ondemand::document document;
  if (buffers.parser.iterate(simdjson::padded_string_view(text, line.size(), line.size() + kLinePadding))
          .get(document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Walk walk(text, line.data(), stringKernel(kernel));
  return walk.run(document);
}

}  // namespace

std::optional<RecordScan> scanRecord(std::string_view line, LinePadding padding, StringKernel kernel) {
  if (line.size() > json::kMaxDocumentBytes) return std::nullopt;
  if (line.size() > json::kReusableDocumentBytes) {
    Buffers own;
    return scanWith(own, line, padding, kernel);
  }
  // One set per thread: local evaluations run on one worker.
  thread_local Buffers buffers;
  return scanWith(buffers, line, padding, kernel);
}

}  // namespace glowmark
