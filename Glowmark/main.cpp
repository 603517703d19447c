#include <cstdio>
#include <cstring>

#include "core/evaluation/Probe.h"

// Placeholder entry until the application lands: "--probe" first, then only "--version" does anything.
int main(int argc, char** argv) {
  if (glowmark::hasProbeSwitch(argc, argv)) return glowmark::runProbe();
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--version") == 0) {
      std::puts("glowmark 0.1.0");
      return 0;
    }
  }
  return 0;
}
