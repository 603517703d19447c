#pragma once

#include <set>
#include <string>

namespace glowmark::testing {

// What each open descriptor of this process refers to (the targets of /proc/self/fd), so a test can
// compare before and after and name whatever leaked.
std::multiset<std::string> openDescriptors();

}  // namespace glowmark::testing
