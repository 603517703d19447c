#pragma once

#include <functional>
#include <string>

#include "model/Date.h"

namespace glowmark {

// The ICU locale of the user's dates, resolved as the C library resolves LC_TIME: LC_ALL, then LC_TIME,
// then LANG; `variable` reads the environment.
std::string timeLocaleName(const std::function<const char*(const char*)>& variable);

// Medium date and medium time ("Jan 31, 2025, 2:05:09 PM" in en_US), in the given ICU locale and time
// zone identifier; an empty locale means the user's time locale, an empty zone the user's own.
std::string menuDateText(Date date, const std::string& locale = {}, const std::string& zone = {});

// ISO 8601 in UTC with whole seconds, e.g. 2025-01-31T14:05:09Z; a fraction of a second is dropped.
std::string isoTimestamp(Date date);

}  // namespace glowmark
