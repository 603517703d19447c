#pragma once

#include <string>

namespace glowmark {

// Sends one notification on the session bus and waits (briefly) for the server to take it, for a
// command that ends right after. False without a server.
bool notifyNow(const std::string& summary, const std::string& body);

}  // namespace glowmark
