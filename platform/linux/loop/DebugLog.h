#pragma once

namespace glowmark {

// Sends the program's diagnostics to GLib's debug log under the domain "glowmark", on standard error, when
// the user asked for that domain (G_MESSAGES_DEBUG=glowmark or all); otherwise leaves them off. Call once
// at start-up, before any other thread runs.
void installDebugLog();

}  // namespace glowmark
