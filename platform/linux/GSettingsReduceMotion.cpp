/*
 * Reports whether the desktop asks for reduced motion, read as the GNOME interface setting
 * enable-animations being false, and lets callers watch that setting. The constructor resolves the
 * schema and key once. When either is absent, settings_ stays null, enabled() answers false and
 * watch() hands out an inert watch. A real watch connects a heap-held callback to the key's change
 * signal, and the SignalWatch it returns disconnects it on destruction, which frees the callback
 * through freeHandler.
 */
#include "platform/linux/GSettingsReduceMotion.h"

namespace glowmark {
namespace {

constexpr const char* interfaceSchema = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

class SignalWatch final : public ReduceMotionWatch {
 public:
  // Takes its own reference so the handler can still be disconnected if the GSettingsReduceMotion
  // is destroyed first.
  SignalWatch(GSettings* settings, gulong handler)
      : settings_(static_cast<GSettings*>(g_object_ref(settings))), handler_(handler) {}
  ~SignalWatch() override {
    g_signal_handler_disconnect(settings_, handler_);
    g_object_unref(settings_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  GSettings* settings_;
  gulong handler_;
};

// A watch for a setting that cannot change.
class NoWatch final : public ReduceMotionWatch {};

void onChanged(GSettings*, const char*, gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // Nothing may unwind through GLib.
  }
}

void freeHandler(gpointer data, GClosure*) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// A missing key is treated like a missing schema. The TRUE lookup also searches parent sources,
// and a null backend selects the default one.
GSettingsReduceMotion::GSettingsReduceMotion(GSettingsSchemaSource* source, GSettingsBackend* backend) {
  if (source == nullptr) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, interfaceSchema, TRUE);
  if (schema == nullptr) return;
  if (g_settings_schema_has_key(schema, animationsKey)) {
    settings_ = g_settings_new_full(schema, backend, nullptr);
  }
  g_settings_schema_unref(schema);
}

GSettingsReduceMotion::~GSettingsReduceMotion() {
  if (settings_ != nullptr) g_object_unref(settings_);
}

bool GSettingsReduceMotion::enabled() const {
  return settings_ != nullptr && !g_settings_get_boolean(settings_, animationsKey);
}

std::unique_ptr<ReduceMotionWatch> GSettingsReduceMotion::watch(std::function<void()> onChange) {
  if (settings_ == nullptr || !onChange) return std::make_unique<NoWatch>();
  const gulong handler =
      g_signal_connect_data(settings_, "changed::enable-animations", G_CALLBACK(onChanged),
                            new std::function<void()>(std::move(onChange)), freeHandler, GConnectFlags{});
  // GSettings reports changes only of keys that were read while a handler was connected.
  g_settings_get_boolean(settings_, animationsKey);
  return std::make_unique<SignalWatch>(settings_, handler);
}

std::shared_ptr<ReduceMotionSetting> systemReduceMotion() {
  return std::make_shared<GSettingsReduceMotion>(g_settings_schema_source_get_default(), nullptr);
}

}  // namespace glowmark
