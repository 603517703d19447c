#include "tile/TileText.h"

#include <pango/pangocairo.h>

#include <memory>

namespace glowmark {
namespace {

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectRelease>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectRelease>;

struct FontDescriptionRelease {
  void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};

// Unhinted outlines and metrics: the tile is scaled freely, and hinting would make the word's measured
// width depend on the pixel size.
void useScalableFontOptions(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

void applyFont(PangoLayout* layout, std::string_view text, FontWeight weight, double size) {
  std::unique_ptr<PangoFontDescription, FontDescriptionRelease> font(pango_font_description_new());
  pango_font_description_set_family(font.get(), tileFontFamilies);
  pango_font_description_set_weight(
      font.get(), weight == FontWeight::medium ? PANGO_WEIGHT_MEDIUM : PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font.get());
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
}

// Pango's default font map is per thread, so this context is too.
PangoContext* unscaledContext() {
  thread_local ContextPtr context = [] {
    ContextPtr made(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    useScalableFontOptions(made.get());
    return made;
  }();
  return context.get();
}

LayoutPtr unscaledLayout(std::string_view text, FontWeight weight, double size) {
  LayoutPtr layout(pango_layout_new(unscaledContext()));
  applyFont(layout.get(), text, weight, size);
  return layout;
}

}  // namespace

TextSize measureText(std::string_view text, FontWeight weight, double size) {
  LayoutPtr layout = unscaledLayout(text, weight, size);
  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE,
          static_cast<double>(logical.height) / PANGO_SCALE};
}

void drawTextCentred(cairo_t* cr, std::string_view text, FontWeight weight, double size, const TextBox& box,
                     const Color& color) {
  if (text.empty()) return;
  // Laid out in user space without the drawing transform: pango places glyphs wrongly under a
  // non-uniform scale, while cairo stretches untransformed glyphs and their positions alike.
  LayoutPtr layout = unscaledLayout(text, weight, size);
  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  // No layout width is set on purpose: a word fitted to the box exactly must not wrap onto a second line.
  cairo_save(cr);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  cairo_move_to(cr, box.x + (box.width - width) / 2 - static_cast<double>(logical.x) / PANGO_SCALE,
                box.y - static_cast<double>(logical.y) / PANGO_SCALE);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

int missingGlyphCount(std::string_view text, FontWeight weight) {
  return pango_layout_get_unknown_glyphs_count(unscaledLayout(text, weight, 14.0).get());
}

}  // namespace glowmark

// Fontconfig stores its patterns behind offset-encoded pointers, so LeakSanitizer cannot see that the
// caches pango and cairo keep still reach them and reports them as leaks when the process exits. The hook
// lives here because every program that draws text links this file.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
#endif
