/*
 * Checks that encodePNG output decodes back through cairo's own PNG reader to the same pixels. It
 * covers a rendered tile in two activities, hand-filled ARGB32 surfaces of odd sizes with edge
 * alpha values, and refusals for an A8 surface and a null surface. decode feeds the encoded string
 * to cairo through readFrom, which hands out consecutive slices by moving a Reader cursor.
 * expectSameImage then compares all four bytes of each pixel and allows a difference of one.
 */
#include "tile/PngEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tile/CairoSurface.h"
#include "tile/TileView.h"

namespace glowmark {
namespace {

// Cursor over the encoded bytes; it holds a reference, so the string must outlive the decode call
// that uses it.
struct Reader {
  const std::string& bytes;
  std::size_t offset = 0;
};

cairo_status_t readFrom(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<Reader*>(closure);
  // offset never passes size, because it only grows after this check passes, so the subtraction
  // cannot wrap; a request longer than what is left reports a read error instead of a short copy.
  if (reader->bytes.size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// Decodes with cairo (libpng underneath), which checks every chunk's CRC and the zlib stream.
CairoSurface decode(const std::string& png) {
  Reader reader{png};
  return CairoSurface(cairo_image_surface_create_from_png_stream(readFrom, &reader));
}

// Reads one native-endian ARGB32 word; rows start stride bytes apart, and stride can exceed width
// * 4.
std::uint32_t pixel(cairo_surface_t* surface, int x, int y) {
  return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                y * cairo_image_surface_get_stride(surface))[x];
}

// Premultiplied pixels survive the trip through straight PNG colour to within rounding.
void expectSameImage(cairo_surface_t* original, cairo_surface_t* decoded) {
  ASSERT_EQ(cairo_surface_status(decoded), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(original);
  const int height = cairo_image_surface_get_height(original);
  ASSERT_EQ(cairo_image_surface_get_width(decoded), width);
  ASSERT_EQ(cairo_image_surface_get_height(decoded), height);
  int worst = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t a = pixel(original, x, y);
      const std::uint32_t b = pixel(decoded, x, y);
      // Shifts of 0, 8, 16 and 24 pick out blue, green, red and alpha, so alpha differences count
      // too.
      for (int shift = 0; shift < 32; shift += 8) {
        worst = std::max(
            worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(PngEncoding, TileRoundTripsThroughADecoder) {
  for (Activity activity : {Activity::idle, Activity::waiting}) {
    auto view = TileView::create({128, 96}, TileEnvironment{});
    Observation observation = initialTileObservation();
    observation.activity = activity;
    view->present(observation);
    const CairoSurface image = view->render(128, 96);
    const std::optional<std::string> png = encodePNG(image.get());
    ASSERT_TRUE(png.has_value());
    expectSameImage(image.get(), decode(*png).get());
  }
}

TEST(PngEncoding, EdgeAlphasAndOddSizes) {
  struct Row {
    int width, height;
  };
  for (const Row row : {Row{1, 1}, Row{3, 2}, Row{17, 5}}) {
    CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, row.width, row.height));
    // Flush before writing the pixel data directly and mark it dirty afterwards, so cairo's view
    // of the surface matches the hand-written bytes.
    cairo_surface_flush(image.get());
    // Alpha 0, 1, 128 and 255 with the largest premultiplied colour each allows, cycling through the pixels.
    const std::uint32_t samples[] = {0x00000000, 0x01010000, 0x80804020, 0xFF00FF7F, 0xFFFFFFFF};
    // index runs on across rows, so the five samples cycle through the whole image; a 1 x 1 image
    // only gets the fully clear sample.
    int index = 0;
    for (int y = 0; y < row.height; ++y) {
      auto* line = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image.get()) +
                                                    y * cairo_image_surface_get_stride(image.get()));
      for (int x = 0; x < row.width; ++x) line[x] = samples[index++ % 5];
    }
    cairo_surface_mark_dirty(image.get());
    const std::optional<std::string> png = encodePNG(image.get());
    ASSERT_TRUE(png.has_value());
    expectSameImage(image.get(), decode(*png).get());
  }
}

TEST(PngEncoding, OnlyColourImagesAreEncoded) {
  CairoSurface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, 4, 4));
  // An alpha-only A8 surface and a null surface both give no bytes instead of an empty PNG.
  EXPECT_FALSE(encodePNG(mask.get()).has_value());
  EXPECT_FALSE(encodePNG(nullptr).has_value());
}

}  // namespace
}  // namespace glowmark
