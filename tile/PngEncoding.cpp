#include "tile/PngEncoding.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace glowmark {
namespace {

void appendBigEndian(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void appendChunk(std::string& out, const char type[4], const unsigned char* data, std::size_t length) {
  appendBigEndian(out, static_cast<std::uint32_t>(length));
  const std::size_t typeAt = out.size();
  out.append(type, 4);
  if (length > 0) out.append(reinterpret_cast<const char*>(data), length);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(out.data() + typeAt), static_cast<uInt>(4 + length));
  appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// cairo keeps colour premultiplied by alpha; PNG wants it straight.
unsigned char unpremultiply(std::uint32_t component, std::uint32_t alpha) {
  return static_cast<unsigned char>((component * 255 + alpha / 2) / alpha);
}

// Setting up a deflate stream allocates and clears a few hundred kilobytes, which costs far more than
// compressing a tile; each thread keeps one stream and resets it between images.
class Deflater {
 public:
  Deflater() { ready_ = deflateInit(&stream_, Z_BEST_SPEED) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the zlib stream of `input` to `out`.
  bool compress(const std::vector<unsigned char>& input, std::vector<unsigned char>& out) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    out.resize(deflateBound(&stream_, static_cast<uLong>(input.size())));
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream_, Z_FINISH);
    out.resize(stream_.total_out);
    return result == Z_STREAM_END;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

std::optional<std::string> encodePNG(cairo_surface_t* image) {
  if (image == nullptr || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    return std::nullopt;
  }
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* pixels = cairo_image_surface_get_data(image);
  if (width <= 0 || height <= 0 || pixels == nullptr) return std::nullopt;

  // Every row starts with its filter byte. "Sub" (the difference to the pixel on the left) turns the
  // tile's flat areas into runs of zeros that deflate compresses at its fastest level.
  const std::size_t rowBytes = 1 + static_cast<std::size_t>(width) * 4;
  std::vector<unsigned char> filtered(rowBytes * height);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    const auto* source =
        reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = source[x];
      const std::uint32_t alpha = argb >> 24;
      unsigned char* rgba = row.data() + static_cast<std::size_t>(x) * 4;
      if (alpha == 0) {
        rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
        continue;
      }
      rgba[0] = unpremultiply((argb >> 16) & 0xFF, alpha);
      rgba[1] = unpremultiply((argb >> 8) & 0xFF, alpha);
      rgba[2] = unpremultiply(argb & 0xFF, alpha);
      rgba[3] = static_cast<unsigned char>(alpha);
    }
    unsigned char* target = filtered.data() + rowBytes * y;
    target[0] = 1;
    for (std::size_t i = 0; i < row.size(); ++i) {
      target[1 + i] = static_cast<unsigned char>(row[i] - (i >= 4 ? row[i - 4] : 0));
    }
  }

  thread_local Deflater deflater;
  std::vector<unsigned char> compressed;
  if (!deflater.compress(filtered, compressed)) return std::nullopt;

  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.reserve(png.size() + compressed.size() + 64);
  unsigned char header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;  // bits per channel
  header[9] = 6;  // RGBA
  appendChunk(png, "IHDR", header, sizeof header);
  appendChunk(png, "IDAT", compressed.data(), compressed.size());
  appendChunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace glowmark
