#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/ProbeCommand.h"
#include "app/SystemServices.h"
#include "evaluation/Probe.h"

int main(int argc, char** argv) {
  glowmark::installDiagnostics();
  if (glowmark::hasProbeSwitch(argc, argv)) return glowmark::runProbe();
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--version") == 0) {
      std::puts("glowmark " GLOWMARK_VERSION);
      return 0;
    }
  }

  // Everything the application touches belongs to the main loop of this, the first, thread.
  if (!glowmark::onMainThread()) {
    std::fputs("Glowmark/main:173: the application must start on the main thread\n", stderr);
    std::abort();
  }

  glowmark::Application application;
  {
    const std::shared_ptr<glowmark::AppDelegate> delegate = glowmark::AppDelegate::create(
        glowmark::systemAppServices(glowmark::Arguments(argv, argv + argc), application.terminator()));
    delegate->applicationDidFinishLaunching();
    application.run();
  }
  return 0;
}
