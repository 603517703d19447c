/*
 * Reads the desktop's "enable-animations" key through GSettings and reports reduce motion as its
 * negation, falling back to a setting that reads as off and never changes when there is no schema
 * source, no schema or no key. A watch connects a handler to that key's change signal. GLib owns
 * the handler's heap-allocated std::function and deletes it through freeHandler once the signal is
 * disconnected, which the SignalWatch destructor does.
 */
#include "platform/linux/desktop/GSettingsReduceMotion.h"
#include "platform/Diagnostics.h"

namespace glowmark {
namespace {

constexpr const char* interfaceSchema = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

class SignalWatch final : public ReduceMotionWatch {
 public:
  // Keeps its own reference so the settings object still exists for the disconnect, even after the
  // GSettingsReduceMotion is gone.
  SignalWatch(GSettings* settings, gulong handler)
      : settings_(G_SETTINGS(g_object_ref(settings))), handler_(handler) {}
  // Disconnecting makes GLib call freeHandler, which deletes the handler's std::function.
  ~SignalWatch() override { g_signal_handler_disconnect(settings_.get(), handler_); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  GObjectPtr<GSettings> settings_;
  gulong handler_;
};

// A watch for a setting that cannot change.
class NoWatch final : public ReduceMotionWatch {};

void onChanged(GSettings*, const char*, gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    diagnoseCaught("a reduce-motion change handler");
    // Nothing may unwind through GLib.
  }
}

void freeHandler(gpointer data, GClosure*) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

GSettingsReduceMotion::GSettingsReduceMotion(GSettingsSchemaSource* source, GSettingsBackend* backend) {
  if (source == nullptr) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, interfaceSchema, TRUE);
  if (schema == nullptr) return;
  if (g_settings_schema_has_key(schema, animationsKey)) {
    settings_.reset(g_settings_new_full(schema, backend, nullptr));
  }
  g_settings_schema_unref(schema);
}

bool GSettingsReduceMotion::enabled() const {
  return settings_ && !g_settings_get_boolean(settings_.get(), animationsKey);
}

std::unique_ptr<ReduceMotionWatch> GSettingsReduceMotion::watch(std::function<void()> onChange) {
  // Without settings or without a handler the caller still gets a non-null watch, one that never
  // fires.
  if (!settings_ || !onChange) return std::make_unique<NoWatch>();
  const gulong handler =
      g_signal_connect_data(settings_.get(), "changed::enable-animations", G_CALLBACK(onChanged),
                            new std::function<void()>(std::move(onChange)), freeHandler, GConnectFlags{});
  // GSettings reports changes only of keys that were read while a handler was connected.
  g_settings_get_boolean(settings_.get(), animationsKey);
  return std::make_unique<SignalWatch>(settings_.get(), handler);
}

std::shared_ptr<ReduceMotionSetting> systemReduceMotion() {
  return std::make_shared<GSettingsReduceMotion>(g_settings_schema_source_get_default(), nullptr);
}

}  // namespace glowmark
