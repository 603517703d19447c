#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glowmark {

// One image of the tile as tray hosts want it: ARGB32, not premultiplied, each pixel's bytes in network
// order (A, R, G, B), rows without padding.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

enum class StatusMenuEntryKind { standard, separator };

// One menu row as the tray exports it. The label is plain text: the exporter escapes it for the host.
struct StatusMenuEntry {
  StatusMenuEntryKind kind = StatusMenuEntryKind::standard;
  // What the row means (its action, or which report line it is), the same from one build of the menu to
  // the next: rows with the same key keep their id on the bus. Empty keys fall back to the row's place.
  std::string key;
  std::string label;
  bool enabled = true;
  bool visible = true;
  // Present for rows that show a check mark when on.
  std::optional<bool> checkmark;
  // Runs when the user picks the row; empty for rows that only report.
  std::function<void()> activate;
};

// What the tile shows. Every callback is asked at the moment the host needs the value, on the main loop.
struct StatusItemContent {
  std::function<std::string()> toolTipTitle;
  // Plain text under the title; may be empty.
  std::function<std::string()> toolTipBody;
  std::function<bool()> needsAttention;
  // The tile drawn at size x size pixels; nothing when it cannot be drawn.
  std::function<std::optional<IconPixmap>(int size)> renderIcon;
  // For hosts that draw icons by name (crisp at any scale, but still: no pulse): the installed icon of the
  // state shown now (empty where hosts should draw the images), the one for a wait, and the icon theme
  // folder that holds them. All empty when the icons are not installed, so hosts draw the images.
  std::function<std::string()> iconName;
  std::string attentionIconName;
  std::string iconThemePath;
  // A new menu for the state of this moment.
  std::function<std::vector<StatusMenuEntry>()> buildMenu;
  // A click on the tile for hosts that report one; may be empty.
  std::function<void()> activate;
  // Told whether a tray host shows the tile now (false until one does); may be empty.
  std::function<void(bool)> shown;
};

// What made the tile change: what it shows (status, words, menu), or only a frame of its animation.
enum class StatusItemChange { content, frame };

// The tile in the desktop's tray. Destroying it withdraws the tile.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // What the tile shows may have changed; the item tells the host about whatever differs.
  virtual void changed(StatusItemChange change) = 0;
};

// Publishes the tile on the session bus as soon as the bus is reached. Without a session bus, or without a
// tray on it, nothing is shown and nothing fails. Main loop only.
std::unique_ptr<StatusItem> publishStatusItem(StatusItemContent content);

}  // namespace glowmark
