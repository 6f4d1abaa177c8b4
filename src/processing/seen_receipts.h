// Registry of recorded receipts, keyed by fiscal storage and document number (ФН:ФД).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kalvido::seen_receipts {

inline constexpr const char* FILE_NAME = "Чеки.реестр.txt";

std::optional<std::string> key(const nlohmann::json& row);
// Throws when the file's content is not valid UTF-8; the set then stays unloaded.
bool seen_before(const nlohmann::json& row);
void remember(const nlohmann::json& row);

}  // namespace kalvido::seen_receipts
