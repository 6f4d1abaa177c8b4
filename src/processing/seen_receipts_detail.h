// Inner steps of the registry, declared for the unit and its tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

namespace kalvido::seen_receipts::detail {

// The program directory joined with FILE_NAME.
std::filesystem::path _path();
// A new set of keys read from the file.
std::unordered_set<std::string> _load();

// Forgets the loaded set so the next call reads the file again (tests only).
void reset_for_tests();

// Runs before each append to the file and may throw std::system_error, as a full disk or a
// file another program holds would (tests only); nullptr removes it.
void set_append_hook(std::function<void()> hook);

}  // namespace kalvido::seen_receipts::detail
