// Thin SQLite helpers of the account store.
#include "accounts/sqlite_db.h"

#include <sqlite3.h>

namespace kalvido::server {

void check_sqlite(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(db), rc);
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    check_sqlite(db_, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr));
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, const std::string& v) {
    check_sqlite(
        db_, sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_text(int i, const std::string& v) {
    check_sqlite(
        db_, sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int i, std::int64_t v) {
    check_sqlite(db_, sqlite3_bind_int64(stmt_, i, v));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    check_sqlite(db_, rc);
    return false;
}

std::int64_t Statement::integer(int col) {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::text(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StorageError("SQLite: " + message, rc);
    }
}

Transaction::Transaction(sqlite3* db) : db_(db) {
    exec(db_, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    exec(db_, "COMMIT");
    done_ = true;
}

}  // namespace kalvido::server
