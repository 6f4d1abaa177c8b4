// Inner steps of the registry, declared for the unit and its tests.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

namespace kalvido::seen_receipts::detail {

// The program directory joined with FILE_NAME.
std::filesystem::path _path();
// A new set of keys read from the file.
std::unordered_set<std::string> _load();

// Forgets the loaded set so the next call reads the file again (tests only).
void reset_for_tests();

}  // namespace kalvido::seen_receipts::detail
