#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controls/ControlsSampler.h"
#include "evaluation/TerminalChats.h"
#include "model/ApplicationSnapshot.h"
#include "model/Observation.h"
#include "platform/Accessibility.h"
#include "platform/Workspace.h"

namespace glowmark {

// True when an argument after the program path is exactly "--probe".
bool hasProbeSwitch(int argc, const char* const* argv);

// The report without its final line feed.
std::string probeReport(const Observation& observation, AccessibilityTrust trust);

// One evaluation of the given running applications against the Codex folder under `home`; the
// report without its final line feed. Never asks the user for accessibility permission.
std::string probe(std::span<const RunningApplication> applications, const std::filesystem::path& home,
                  Accessibility& accessibility, const TerminalChats& terminal = {});

}  // namespace glowmark
