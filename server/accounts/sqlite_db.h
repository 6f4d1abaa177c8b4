// Thin SQLite helpers of the account store: prepared statements with bound values,
// transactions, and one error type for every failure of the database.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace kalvido::server {

// The database could not be read or written (disk full, read-only file, I/O error, a
// lock held too long). `what()` carries SQLite's own message for the log.
class StorageError : public std::runtime_error {
public:
    StorageError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Throws StorageError with the database's message when `rc` is a failure.
void check_sqlite(sqlite3* db, int rc);

// One prepared statement; values are always bound, never spliced into the SQL text.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& v);  // as a blob
    Statement& bind_text(int i, const std::string& v);
    Statement& bind(int i, std::int64_t v);
    // True while there is a row.
    bool step();
    std::int64_t integer(int col);
    std::string text(int col);

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql);

// Several statements that must land together; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace kalvido::server
