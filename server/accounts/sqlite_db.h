// The SQLite engine of the account store: a file on this machine, one writer at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "accounts/store_db.h"

namespace kalvido::server {

// Opens or creates the database file, readable by its owner alone when new.
std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file);

}  // namespace kalvido::server
