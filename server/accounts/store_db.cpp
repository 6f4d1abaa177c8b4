// Opening the account store's database by URL, and the URL as the log may show it.
#include "accounts/store_db.h"

#include "accounts/postgres_db.h"
#include "accounts/sqlite_db.h"
#include "common/paths.h"

namespace kalvido::server {

std::unique_ptr<Connection> open_database(const std::string& url) {
    if (url.rfind("sqlite:", 0) == 0 && url.size() > 7)
        return open_sqlite(common::path_from_utf8(url.substr(7)));
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
        return open_postgres(url);
    throw std::invalid_argument("--database: expected sqlite:PATH or postgresql://..., got \"" +
                                masked_database_url(url) + "\"");
}

std::string masked_database_url(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::string out = url;
    // user:password@host: everything from the first colon of the user part to the last "@"
    // before the parameters (a password may hold unescaped "@" or "/").
    const auto query = out.find('?', scheme + 3);
    const auto at = out.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at != std::string::npos && at > scheme) {
        const auto colon = out.find(':', scheme + 3);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    // ?password=...&...
    for (auto p = out.find('?'); p != std::string::npos; p = out.find('&', p + 1)) {
        if (out.compare(p + 1, 9, "password=") != 0) continue;
        const auto end = out.find('&', p + 1);
        out.replace(p + 10, (end == std::string::npos ? out.size() : end) - p - 10, "***");
    }
    return out;
}

}  // namespace kalvido::server
