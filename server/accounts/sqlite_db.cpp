// The SQLite engine of the account store.
#include "accounts/sqlite_db.h"

#include <sqlite3.h>

#include "accounts/private_files.h"
#include "common/paths.h"

namespace kalvido::server {
namespace {

void check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(db));
}

class SqliteStatement : public StatementEngine {
public:
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        check(db_, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr));
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    void bind_blob(int i, const std::string& v) override {
        check(db_,
              sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind_text(int i, const std::string& v) override {
        check(db_,
              sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind_integer(int i, std::int64_t v) override {
        check(db_, sqlite3_bind_int64(stmt_, i, v));
    }
    bool step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        check(db_, rc);
        return false;
    }
    std::int64_t integer(int col) override { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) override {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::int64_t changes() override { return sqlite3_changes(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection : public Connection {
public:
    explicit SqliteConnection(const std::filesystem::path& file) {
        // Password hashes are nobody else's business: a new database starts readable by the
        // owner alone (SQLite gives its journal files the same permissions). Two nodes
        // starting at once on a new file must not cut what the first one has just written.
        create_private_file(file);
        if (sqlite3_open_v2(common::path_to_utf8(file).c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw StorageError("cannot open " + common::path_to_utf8(file) + ": " + message);
        }
        try {
            sqlite3_busy_timeout(db_, 5000);
            exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
        } catch (...) {
            sqlite3_close(db_);
            throw;
        }
    }
    ~SqliteConnection() override { sqlite3_close(db_); }

    Engine engine() const override { return Engine::sqlite; }
    void exec(const std::string& sql) override {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            throw StorageError("SQLite: " + message);
        }
    }
    // BEGIN IMMEDIATE takes the file's write lock at once: one writer at a time, and no
    // reader that later wants to write can be overtaken.
    void begin(Durability) override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
    // Every schema step is a writing transaction already, which holds the file's lock.
    void lock_schema() override {}
    void unlock_schema() noexcept override {}
    std::unique_ptr<StatementEngine> prepare(const char* sql) override {
        return std::make_unique<SqliteStatement>(db_, sql);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file) {
    return std::make_unique<SqliteConnection>(file);
}

}  // namespace kalvido::server
