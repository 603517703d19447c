#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controls/Accessibility.h"
#include "core/ApplicationSnapshot.h"
#include "core/Observation.h"
#include "platform/Workspace.h"

namespace glowmark {

// True when an argument after the program path is exactly "--probe".
bool hasProbeSwitch(int argc, const char* const* argv);

// The monitored apps among the running applications, in listing order: those with a monitored
// identifier and a launch date.
std::vector<ApplicationSnapshot> monitoredSnapshots(std::span<const RunningApplication> applications);

// The report without its final line feed.
std::string probeReport(const Observation& observation, bool trusted);

// One evaluation of the given running applications against the Codex folder under `home`; the
// report without its final line feed. Never asks the user for accessibility permission.
std::string probe(std::span<const RunningApplication> applications, const std::filesystem::path& home,
                  Accessibility& accessibility);

// The probe of this machine: prints the report to standard output. The exit status is always 0.
int runProbe();

}  // namespace glowmark
