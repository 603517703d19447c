#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/Arguments.h"
#include "app/FollowCommand.h"
#include "app/GoToChat.h"
#include "app/ProbeCommand.h"
#include "app/SystemServices.h"
#include "evaluation/Probe.h"
#include "platform/Workspace.h"

int main(int argc, char** argv) {
  glowmark::installDiagnostics();
  if (glowmark::hasProbeSwitch(argc, argv)) return glowmark::runProbe();
  const glowmark::Arguments arguments(argv, argv + argc);
  if (glowmark::hasStandaloneSwitch(arguments, "--help") || glowmark::hasStandaloneSwitch(arguments, "-h")) {
    std::fputs(glowmark::usageText().c_str(), stdout);
    return 0;
  }
  if (glowmark::hasStandaloneSwitch(arguments, "--version")) {
    std::puts("glowmark " GLOWMARK_VERSION);
    return 0;
  }
  // Ignored arguments change nothing, but a mistyped switch should not go unnoticed.
  for (const std::string& note : glowmark::ignoredArgumentNotes(arguments)) {
    std::fputs((note + "\n").c_str(), stderr);
  }

  if (glowmark::hasStandaloneSwitch(arguments, "--goto"))
    return glowmark::runGoto(arguments, glowmark::homeFolder());

  // Everything the application touches belongs to the main loop of this, the first, thread.
  if (!glowmark::onMainThread()) {
    // "main:173" is the location this failure has always been reported under, not a line of this file.
    std::fputs("Glowmark/main:173: the application must start on the main thread\n", stderr);
    std::abort();
  }

  glowmark::Application application;
  if (glowmark::hasStandaloneSwitch(arguments, "--follow"))
    return glowmark::runFollow(arguments, application);
  {
    // Asked for only while the loop runs, when the delegate exists.
    std::weak_ptr<glowmark::AppDelegate> shown;
    const glowmark::SessionCopy copy = glowmark::claimSessionCopy(arguments, [&shown] {
      if (const auto delegate = shown.lock()) delegate->anotherLaunch();
    });
    // The copy that runs already has shown itself: this launch is done.
    if (copy.anotherRuns) return 0;
    const std::shared_ptr<glowmark::AppDelegate> delegate =
        glowmark::AppDelegate::create(glowmark::systemAppServices(arguments, application.terminator()));
    shown = delegate;
    delegate->applicationDidFinishLaunching();
    application.run();
  }
  return 0;
}
