// Lower-casing of file names for the order in which scans are taken on Windows, where
// names differ in case only as the system compares them.
#pragma once

#include <string>

namespace kalvido::folder_watch {

// Full Unicode lower-casing of UTF-8 text, code point by code point (no rule that looks at
// the neighbours or the language, such as the Greek final sigma). Each byte that is not
// UTF-8 becomes U+FFFD. On Windows the system's linguistic lower-casing of the user's language.
std::string lower_unicode(const std::string& text);

}  // namespace kalvido::folder_watch
