#pragma once

#include <gio/gio.h>

#include <memory>

#include "platform/ReduceMotion.h"
#include "platform/linux/handles/GioHandles.h"

namespace glowmark {

// Reduce motion is on when org.gnome.desktop.interface's "enable-animations" is false. Without that
// schema (or key) the setting reads as off and never changes.
class GSettingsReduceMotion final : public ReduceMotionSetting {
 public:
  // `source` null: no schemas at all. `backend` null: the desktop's default settings backend.
  // Change notifications arrive on the calling thread's default main context.
  GSettingsReduceMotion(GSettingsSchemaSource* source, GSettingsBackend* backend);
  GSettingsReduceMotion(const GSettingsReduceMotion&) = delete;
  GSettingsReduceMotion& operator=(const GSettingsReduceMotion&) = delete;

  bool enabled() const override;
  std::unique_ptr<ReduceMotionWatch> watch(std::function<void()> onChange) override;

 private:
  GObjectPtr<GSettings> settings_;
};

}  // namespace glowmark
