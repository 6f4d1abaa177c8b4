// The PostgreSQL engine of the account store, on plain libpq behind small RAII owners.
#include "accounts/postgres_db.h"

#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <vector>

namespace kalvido::server {
namespace {

// Advisory lock keys of the store: writers take the first for a transaction, whoever
// changes the schema the second for as long as that takes.
constexpr int LOCK_CLASS = 0x4B414C56;
constexpr const char* BEGIN_WRITE = "BEGIN; SELECT pg_advisory_xact_lock(1262570582, 1)";
// The lock goes with the commit, before the disk has it: the next writer need not wait.
constexpr const char* BEGIN_COUNTS =
    "BEGIN; SET LOCAL synchronous_commit = off; SELECT pg_advisory_xact_lock(1262570582, 1)";
// A migration may take longer than any request should: whoever waits for it, waits.
constexpr const char* LOCK_SCHEMA =
    "SET statement_timeout = 0; SELECT pg_advisory_lock(1262570582, 2)";
constexpr const char* UNLOCK_SCHEMA =
    "SELECT pg_advisory_unlock(1262570582, 2); RESET statement_timeout";
static_assert(LOCK_CLASS == 1262570582);

// Type identifiers of the values we send and read (pg_type.oid; fixed since forever).
constexpr Oid BOOL_OID = 16, BYTEA_OID = 17, INT8_OID = 20, INT2_OID = 21, INT4_OID = 23;

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnectionFree {
    void operator()(PGconn* c) const { PQfinish(c); }
};

std::string message_of(PGconn* conn, const PGresult* result = nullptr) {
    std::string text = result ? PQresultErrorMessage(result) : "";
    if (text.empty()) text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "PostgreSQL: " + text;
}

// Throws unless the result is a success.
Result checked(PGconn* conn, PGresult* raw) {
    Result result(raw);
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw StorageError(message_of(conn, result.get()));
    return result;
}

std::int64_t big_endian(const char* p, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    // Sign-extend what was narrower than 64 bits.
    if (size < 8 && size > 0 && (static_cast<unsigned char>(p[0]) & 0x80))
        v |= ~std::uint64_t{0} << (8 * size);
    return static_cast<std::int64_t>(v);
}

// The statements this session has prepared, by text and value types: planned once, then
// only executed. A new session (after a reconnection) starts with none.
struct Prepared {
    std::map<std::string, std::string> names;
};

class PgStatement : public StatementEngine {
public:
    PgStatement(PGconn* conn, Prepared& prepared, std::string sql)
        : conn_(conn), prepared_(prepared), sql_(std::move(sql)) {}

    // Every string goes as bytes: the store's text columns are bytea, so that no byte a
    // client sends can fail an encoding check.
    void bind_blob(int i, const std::string& v) override { set(i, v, BYTEA_OID); }
    void bind_text(int i, const std::string& v) override { set(i, v, BYTEA_OID); }
    void bind_integer(int i, std::int64_t v) override {
        std::string bytes(8, '\0');
        for (int b = 7; b >= 0; --b, v >>= 8) bytes[b] = static_cast<char>(v & 0xFF);
        set(i, bytes, INT8_OID);
    }
    bool step() override {
        if (!result_) run();
        return ++row_ < PQntuples(result_.get());
    }
    std::int64_t integer(int col) override {
        if (PQgetisnull(result_.get(), row_, col)) return 0;
        const char* p = PQgetvalue(result_.get(), row_, col);
        const int size = PQgetlength(result_.get(), row_, col);
        switch (PQftype(result_.get(), col)) {
            case INT8_OID:
            case INT4_OID:
            case INT2_OID:
            case BOOL_OID:
                return big_endian(p, size);
            default:
                throw StorageError("PostgreSQL: column " + std::to_string(col) +
                                   " is not a whole number");
        }
    }
    std::string text(int col) override {
        return std::string(PQgetvalue(result_.get(), row_, col),
                           static_cast<std::size_t>(PQgetlength(result_.get(), row_, col)));
    }
    std::int64_t changes() override {
        if (!result_) run();
        return std::atoll(PQcmdTuples(result_.get()));
    }

private:
    void set(int i, const std::string& v, Oid type) {
        const auto at = static_cast<std::size_t>(i - 1);
        if (values_.size() <= at) {
            values_.resize(at + 1);
            types_.resize(at + 1, 0);
        }
        values_[at] = v;
        types_[at] = type;
    }
    void run() {
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (const auto& v : values_) {
            values.push_back(v.data());
            lengths.push_back(static_cast<int>(v.size()));
            formats.push_back(1);
        }
        result_ = checked(
            conn_, PQexecParams(conn_, sql_.c_str(), static_cast<int>(values.size()), types_.data(),
                                values.data(), lengths.data(), formats.data(), 1));
        row_ = -1;
    }

    PGconn* conn_;
    Prepared& prepared_;
    std::string sql_;
    std::vector<std::string> values_;
    std::vector<Oid> types_;
    Result result_;
    int row_ = -1;
};

class PgConnection : public Connection {
public:
    explicit PgConnection(const std::string& uri) {
        // The URI's own settings win over these defaults, which come first. A database
        // that stops answering costs a request 20 s at most (then 503), never the node, and
        // a connection that died in silence is noticed within a minute.
        const char* keys[] = {
            "connect_timeout",     "fallback_application_name", "options", "keepalives_idle",
            "keepalives_interval", "keepalives_count",          "dbname",  nullptr};
        const char* values[] = {
            "10",        "kalvido-server", "-c statement_timeout=20000", "30", "10", "3",
            uri.c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, values, 1));
        if (!conn_) throw StorageError("PostgreSQL: out of memory");
        if (PQstatus(conn_.get()) != CONNECTION_OK) throw StorageError(message_of(conn_.get()));
        // "relation already exists, skipping" and the like are no news for the log.
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
    }

    Engine engine() const override { return Engine::postgres; }
    void exec(const std::string& sql) override { checked(live(), PQexec(live(), sql.c_str())); }
    void begin(Durability durability) override {
        reconnect_if_lost();
        // When this fails, no transaction was begun.
        exec(durability == Durability::full ? BEGIN_WRITE : BEGIN_COUNTS);
        in_transaction_ = true;
    }
    void commit() override {
        exec("COMMIT");
        in_transaction_ = false;
    }
    void rollback() noexcept override {
        in_transaction_ = false;
        if (PQstatus(conn_.get()) == CONNECTION_OK) PQclear(PQexec(conn_.get(), "ROLLBACK"));
    }
    void lock_schema() override {
        reconnect_if_lost();
        exec(LOCK_SCHEMA);
    }
    void unlock_schema() noexcept override {
        if (PQstatus(conn_.get()) == CONNECTION_OK) PQclear(PQexec(conn_.get(), UNLOCK_SCHEMA));
    }
    std::unique_ptr<StatementEngine> prepare(const char* sql) override {
        if (!in_transaction_) reconnect_if_lost();
        return std::make_unique<PgStatement>(live(), prepared_, detail::numbered_placeholders(sql));
    }

private:
    PGconn* live() { return conn_.get(); }
    // Only between transactions may a lost connection be made again: what a transaction
    // did before the loss is gone with it.
    void reconnect_if_lost() {
        if (PQstatus(conn_.get()) == CONNECTION_OK) return;
        PQreset(conn_.get());
        prepared_.names.clear();
        if (PQstatus(conn_.get()) != CONNECTION_OK) throw StorageError(message_of(conn_.get()));
    }

    std::unique_ptr<PGconn, ConnectionFree> conn_;
    Prepared prepared_;
    bool in_transaction_ = false;
};

}  // namespace

namespace detail {

std::string numbered_placeholders(const char* sql) {
    std::string out;
    int number = 0;
    char quote = 0;
    for (const char* p = sql; *p; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
        } else if (*p == '?') {
            out += '$' + std::to_string(++number);
            continue;
        }
        out += *p;
    }
    return out;
}

}  // namespace detail

std::unique_ptr<Connection> open_postgres(const std::string& uri) {
    return std::make_unique<PgConnection>(uri);
}

}  // namespace kalvido::server
