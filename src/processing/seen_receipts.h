// Registry of recorded receipts, keyed by fiscal storage and document number (ФН:ФД).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kalvido::seen_receipts {

inline constexpr const char* FILE_NAME = "Чеки.реестр.txt";

// The registry file exists but cannot be used: a read failure (its text is the system's
// description) or content that is not UTF-8.
class Unreadable : public common::Error {
public:
    using common::Error::Error;
};

// The registry file could not take a key (its text is the system's description). The row's
// key still counts as recorded in this process, and the next remember() of it tries again.
class Unwritable : public common::Error {
public:
    using common::Error::Error;
};

std::optional<std::string> key(const nlohmann::json& row);
// Throw Unreadable when the file cannot be read or is not UTF-8; the set then stays
// unloaded and the next call with a key reads the file again. The file is read again
// whenever it changed on disk since it was read (another copy of the program appended).
bool seen_before(const nlohmann::json& row);
// Appends the row's key unless the file already holds it; throws Unreadable, or Unwritable
// when the append fails.
void remember(const nlohmann::json& row);

}  // namespace kalvido::seen_receipts
