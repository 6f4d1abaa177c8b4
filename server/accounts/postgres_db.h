// The PostgreSQL engine of the account store: one libpq connection of this node to the
// database that every node shares.
#pragma once

#include <memory>
#include <string>

#include "accounts/store_db.h"

namespace kalvido::server {

// Connects to a libpq URI ("postgresql://user:password@host:port/database?param=value").
// Throws StorageError with libpq's message (which never holds the password).
std::unique_ptr<Connection> open_postgres(const std::string& uri);

namespace detail {
// "?" placeholders numbered the way PostgreSQL wants them ("$1", "$2", ...); a "?" inside
// a quoted literal or name stays.
std::string numbered_placeholders(const char* sql);
}  // namespace detail

}  // namespace kalvido::server
