// The account store's database, whichever engine holds it: one connection, prepared
// statements with bound values, writing transactions, and one error type for every failure.
// The SQL is written once for both engines ("?" for values, ON CONFLICT for upserts).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kalvido::server {

// The database could not be read or written (disk full, read-only file, I/O error, a lock
// held too long, the database server gone). `what()` carries the engine's own message.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Engine { sqlite, postgres };

// What a database crash right after the commit may take back. Counts of failures and
// codes not yet confirmed may go (the worst is a few more tries, or a code to ask for
// again); accounts, passwords, sessions and letters may not.
enum class Durability { full, counts_only };

// One statement of an engine; see Statement.
class StatementEngine {
public:
    virtual ~StatementEngine() = default;
    virtual void bind_blob(int i, const std::string& v) = 0;
    virtual void bind_text(int i, const std::string& v) = 0;
    virtual void bind_integer(int i, std::int64_t v) = 0;
    virtual bool step() = 0;
    virtual std::int64_t integer(int col) = 0;
    virtual std::string text(int col) = 0;
    virtual std::int64_t changes() = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Engine engine() const = 0;
    // Statements without values, separated by semicolons (the schema).
    virtual void exec(const std::string& sql) = 0;
    // A transaction that writes: one at a time in the whole store, whichever node runs it,
    // so that it reads what it then changes unchanged by anyone else. With counts_only the
    // commit need not wait for the disk (PostgreSQL); SQLite keeps every commit whole.
    virtual void begin(Durability durability) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Held by whoever changes the schema; the others wait for it. Nests with begin().
    virtual void lock_schema() = 0;
    virtual void unlock_schema() noexcept = 0;
    virtual std::unique_ptr<StatementEngine> prepare(const char* sql) = 0;
};

// Opens "sqlite:PATH" or "postgresql://..." (a libpq URI; "postgres://" too). Throws
// std::invalid_argument for a URL of neither kind, StorageError when it cannot connect.
std::unique_ptr<Connection> open_database(const std::string& url);

// The URL with any password in it replaced by "***", for the log.
std::string masked_database_url(const std::string& url);

// One prepared statement; values are always bound, never spliced into the SQL text.
class Statement {
public:
    Statement(Connection& db, const char* sql) : engine_(db.prepare(sql)) {}

    Statement& bind(int i, const std::string& v) {  // as bytes
        engine_->bind_blob(i, v);
        return *this;
    }
    Statement& bind_text(int i, const std::string& v) {
        engine_->bind_text(i, v);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        engine_->bind_integer(i, v);
        return *this;
    }
    // Runs the statement at the first call; true while there is a row.
    bool step() { return engine_->step(); }
    std::int64_t integer(int col) { return engine_->integer(col); }  // NULL reads as 0
    std::string text(int col) { return engine_->text(col); }
    // Rows the statement inserted, changed or deleted.
    std::int64_t changes() { return engine_->changes(); }

private:
    std::unique_ptr<StatementEngine> engine_;
};

// Several statements that must land together; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& db, Durability durability = Durability::full) : db_(db) {
        db_.begin(durability);
    }
    ~Transaction() {
        if (!done_) db_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        db_.commit();
        done_ = true;
    }

private:
    Connection& db_;
    bool done_ = false;
};

}  // namespace kalvido::server
