#pragma once

namespace glowmark {

// The probe of this machine: prints the report to standard output. The exit status is always 0.
int runProbe();

}  // namespace glowmark
