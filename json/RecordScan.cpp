#include "json/RecordScan.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "json/Json.h"

// simdjson's first stage (UTF-8 validation, raw control characters, the positions of every structural
// character) runs through its public per-CPU kernels; the second stage, which copies every string while
// building a tape, is replaced by a walk that only validates, since most of a rollout's bytes are tool
// output the lifecycle never reads. Acceptance matches simdjson's DOM parser exactly (fuzzed against it).

namespace glowmark {
namespace {

// The parser rejects a non-empty array or object nested this deep (empty ones are not counted).
constexpr std::size_t kMaxDepth = 1024;

// simdjson's first stage and a padded copy of the line, reused from line to line.
struct Buffers {
  std::unique_ptr<simdjson::internal::dom_parser_implementation> stage1;
  std::unique_ptr<char[]> copy;
  std::size_t copyCapacity = 0;
};

bool prepare(Buffers& buffers, std::size_t length) {
  auto& stage1 = buffers.stage1;
  if (!stage1 && simdjson::get_active_implementation()->create_dom_parser_implementation(
                     length, kMaxDepth, stage1) != simdjson::SUCCESS) {
    return false;
  }
  return stage1->capacity() >= length || stage1->set_capacity(length) == simdjson::SUCCESS;
}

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

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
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
        const std::int32_t unit = hex4(at + 1);                                                         \
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return {nullptr, true};                     \
        if (unit >= 0xD800 && unit <= 0xDBFF) { /* must be followed by an escaped low one */            \
          if (at[5] != '\\' || at[6] != 'u') return {nullptr, true};                                    \
          const std::int32_t low = hex4(at + 7);                                                        \
          if (low < 0xDC00 || low > 0xDFFF) return {nullptr, true};                                     \
          skipBefore = at + 11;                                                                         \
        }                                                                                               \
      }                                                                                                 \
      if (quotes) return {p + __builtin_ctzll(quotes), escaped};                                        \
    }                                                                                                   \
  }

using ScanString = StringEnd (*)(const char*);

#if defined(__x86_64__)

[[gnu::always_inline]] inline Block blockSse2(const char* p) {
  Block block;
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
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
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part));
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

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The power of ten of a valid number's first significant digit (12.5 gives 1, 0.03 gives -2), the
// exponent saturated far beyond any double's range; zero gives a very negative value.
std::int64_t decimalExponent(const char* p, const char* end) {
  constexpr std::int64_t kFar = 1'000'000'000;
  if (*p == '-') ++p;
  std::int64_t integerDigits = 0, leadingFractionZeros = 0;
  bool significant = false;
  for (; p < end && isDigit(*p); ++p) {
    if (*p != '0') significant = true;
    if (significant) ++integerDigits;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p) {
      if (significant) continue;
      if (*p == '0') {
        ++leadingFractionZeros;
      } else {
        significant = true;
      }
    }
  }
  if (!significant) return -kFar;
  std::int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end && isDigit(*p); ++p) exponent = std::min(kFar, exponent * 10 + (*p - '0'));
    if (negative) exponent = -exponent;
  }
  return (integerDigits > 0 ? integerDigits - 1 : -(leadingFractionZeros + 1)) + exponent;
}

// RFC 8259 number at `p`, within range as the parser requires: integers must fit 64 bits (signed when
// negative) and other numbers must not overflow a double. Returns the first byte after it, or null.
const char* scanNumber(const char* p, const char* end) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p >= end || !isDigit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && isDigit(*p)) ++p;
  }
  bool integer = true;
  if (p < end && *p == '.') {
    integer = false;
    ++p;
    if (p >= end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && !isWhiteSpace(*p) && !isStructural(*p)) return nullptr;
  if (integer) {
    std::errc error;
    if (*start == '-') {
      std::int64_t value;
      error = std::from_chars(start, p, value).ec;
    } else {
      std::uint64_t value;
      error = std::from_chars(start, p, value).ec;
    }
    return error == std::errc() ? p : nullptr;
  }
  double value;
  const auto error = std::from_chars(start, p, value).ec;
  if (error == std::errc()) return p;
  if (error != std::errc::result_out_of_range) return nullptr;
  // Out of range: fine when the number underflows towards zero, not when it overflows.
  return decimalExponent(start, p) < 0 ? p : nullptr;
}

bool scanLiteral(const char* p, const char* end, std::string_view literal) {
  if (static_cast<std::size_t>(end - p) < literal.size()) return false;
  if (std::memcmp(p, literal.data(), literal.size()) != 0) return false;
  const char* after = p + literal.size();
  return after == end || isWhiteSpace(*after) || isStructural(*after);
}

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

// Walks the structural characters the first stage found, checking the grammar, every string's escapes,
// every number and literal, the nesting depth and that nothing follows the top value.
class Walk {
 public:
  // Reads `text` (the line or its padded copy) and points the member texts it notes into `origin`.
  Walk(const char* text, const char* origin, std::size_t length, const std::uint32_t* indexes,
       std::size_t count, ScanString scanString)
      : text_(text),
        origin_(origin),
        end_(text + length),
        indexes_(indexes),
        count_(count),
        scanString_(scanString) {}

  std::optional<RecordScan> run() {
    if (count_ == 0) return std::nullopt;
    const char top = at(0);
    if (top != '{' && top != '[') return std::nullopt;
    scan_.object = top == '{';
    std::size_t i = 0;
    if (!value(i, Slot::none) || !finish(i)) return std::nullopt;
    return scan_;
  }

 private:
  enum class Kind : std::uint8_t { object, array };
  struct Frame {
    Kind kind;
    bool root;     // the top-level object
    bool payload;  // its "payload" object
  };

  char at(std::size_t i) const { return text_[indexes_[i]]; }
  const char* position(std::size_t i) const { return text_ + indexes_[i]; }

  // One value starting at structural i; containers are opened here and closed in finish().
  bool value(std::size_t& i, Slot slot) {
    if (i >= count_) return false;
    const char c = at(i);
    if (slot == Slot::payload) {
      clearPayload(scan_);
      scan_.payloadObject = c == '{';
    } else if (auto* target = field(scan_, slot)) {
      *target = std::nullopt;
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (i + 1 < count_ && at(i + 1) == close) {  // empty: not counted towards the depth
        i += 2;
        return true;
      }
      if (depth_ + 1 >= kMaxDepth) return false;
      const Frame frame{c == '{' ? Kind::object : Kind::array, depth_ == 0 && c == '{',
                        slot == Slot::payload};
      stack_[depth_++] = frame;
      ++i;
      return c == '{' ? key(i) : value(i, Slot::none);
    }
    if (c == '"') {
      const StringEnd string = scanString_(position(i) + 1);
      if (!string.end) return false;
      if (auto* target = field(scan_, slot)) {
        if (string.escaped) scan_.escaped = true;
        // Into the caller's line, not the padded copy it may have been read from.
        *target = std::string_view(origin_ + (position(i) + 1 - text_), string.end - position(i) - 1);
      }
      ++i;
      return true;
    }
    const char* limit = i + 1 < count_ ? position(i + 1) : end_;
    bool valid;
    if (c == 't') {
      valid = scanLiteral(position(i), limit, "true");
    } else if (c == 'f') {
      valid = scanLiteral(position(i), limit, "false");
    } else if (c == 'n') {
      valid = scanLiteral(position(i), limit, "null");
    } else {
      valid = scanNumber(position(i), limit) != nullptr;
    }
    ++i;
    return valid;
  }

  // A member name at structural i, its colon, and its value.
  bool key(std::size_t& i) {
    if (i + 1 >= count_ || at(i) != '"' || at(i + 1) != ':') return false;
    const StringEnd name = scanString_(position(i) + 1);
    if (!name.end) return false;
    const Frame& frame = stack_[depth_ - 1];
    Slot slot = Slot::none;
    if (frame.root || frame.payload) {
      if (name.escaped) {
        scan_.escaped = true;
      } else {
        slot = slotOf(std::string_view(position(i) + 1, name.end - position(i) - 1), frame.payload);
      }
    }
    i += 2;
    return value(i, slot);
  }

  // After each value: a comma and the next member or element, or the end of containers, until the top
  // value is closed with nothing after it.
  bool finish(std::size_t& i) {
    while (depth_ > 0) {
      if (i >= count_) return false;
      const Frame& frame = stack_[depth_ - 1];
      const char c = at(i++);
      if (c == ',') {
        if (!(frame.kind == Kind::object ? key(i) : value(i, Slot::none))) return false;
      } else if (c == (frame.kind == Kind::object ? '}' : ']')) {
        --depth_;
      } else {
        return false;
      }
    }
    return i == count_;
  }

  const char* text_;
  const char* origin_;
  const char* end_;
  const std::uint32_t* indexes_;
  std::size_t count_;
  ScanString scanString_;
  Frame stack_[kMaxDepth];
  std::size_t depth_ = 0;
  RecordScan scan_;
};

std::optional<RecordScan> scanWith(Buffers& buffers, std::string_view line, LinePadding padding,
                                   StringKernel kernel) {
  const char* text = padding == LinePadding::readable ? line.data() : paddedCopy(line, buffers);
  if (!text || !prepare(buffers, line.size())) return std::nullopt;
  if (buffers.stage1->stage1(reinterpret_cast<const std::uint8_t*>(text), line.size(),
                             simdjson::stage1_mode::regular) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Walk walk(text, line.data(), line.size(), buffers.stage1->structural_indexes.get(),
            buffers.stage1->n_structural_indexes, stringKernel(kernel));
  return walk.run();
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
