// Settings of kalvido-server: defaults, an optional config file, command-line flags.
#include "server_config.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "common/paths.h"
#include "common/text.h"
#include "http/client_address.h"

namespace kalvido::server {
namespace {

int to_int(const std::string& key, const std::string& value, int low, int high) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(value, &used);
        if (used == value.size() && v >= low && v <= high) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(key + ": expected a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", got \"" + value + "\"");
}

bool to_bool(const std::string& key, const std::string& value) {
    const std::string v = common::ascii_lower(value);
    if (v == "yes" || v == "true" || v == "1") return true;
    if (v == "no" || v == "false" || v == "0") return false;
    throw std::invalid_argument(key + ": expected yes or no, got \"" + value + "\"");
}

void apply(ServerConfig& c, const std::string& key, const std::string& value) {
    if (key == "data-dir")
        c.data_dir = common::path_from_utf8(value);
    else if (key == "database")
        c.database = value;
    else if (key == "listen")
        c.listen = value;
    else if (key == "port")
        c.port = to_int(key, value, 1, 65535);
    else if (key == "port-fallback")
        c.port_fallback = to_bool(key, value);
    else if (key == "tls-cert")
        c.tls_cert = value;
    else if (key == "tls-key")
        c.tls_key = value;
    else if (key == "smtp-url")
        c.smtp_url = value;
    else if (key == "smtp-from")
        c.smtp_from = value;
    else if (key == "smtp-secrets")
        c.smtp_secrets = value;
    else if (key == "token-days")
        c.token_days = to_int(key, value, 1, 3650);
    else if (key == "workers")
        c.workers = to_int(key, value, 1, 256);
    else if (key == "queue")
        c.queue = to_int(key, value, 1, 10000);
    else if (key == "scan-seconds")
        c.scan_seconds = to_int(key, value, 5, 200);
    else if (key == "worker-memory-mib")
        c.worker_memory_mib = to_int(key, value, 256, 1 << 20);
    else if (key == "client-timeout")
        c.client_timeout = to_int(key, value, 2, 3600);
    else if (key == "max-connections")
        c.max_connections = to_int(key, value, 4, 100000);
    else if (key == "max-connections-per-client")
        c.max_connections_per_client = to_int(key, value, 2, 100000);
    else if (key == "mail-per-client-hour")
        c.mail_per_client_hour = to_int(key, value, 1, 100000);
    else if (key == "mail-per-hour")
        c.mail_per_hour = to_int(key, value, 1, 1000000);
    else if (key == "trusted-proxy") {
        TrustedProxies::parse(value);  // a malformed list stops the start here
        c.trusted_proxies = value;
    } else if (key == "drain-seconds")
        c.drain_seconds = to_int(key, value, 0, 3600);
    else
        throw std::invalid_argument("unknown setting \"" + key + "\"");
}

std::map<std::string, std::string> read_config_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::invalid_argument("cannot read the config file " + common::path_to_utf8(file));
    std::map<std::string, std::string> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = std::string(common::trim(line));
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument(common::path_to_utf8(file) + ":" + std::to_string(number) +
                                        ": expected key = value");
        out[std::string(common::trim(line.substr(0, eq)))] =
            std::string(common::trim(line.substr(eq + 1)));
    }
    return out;
}

}  // namespace

std::filesystem::path default_data_dir() {
#ifdef _WIN32
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local)
        return std::filesystem::path(local) / "kalvido-server";
    return std::filesystem::current_path() / "kalvido-server";
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "kalvido-server";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / "kalvido-server";
    return std::filesystem::current_path() / "kalvido-server";
#endif
}

ServerConfig parse_config(const std::vector<std::string>& args) {
    std::map<std::string, std::string> flags;
    std::string config_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") {
            ServerConfig c;
            c.help = true;
            return c;
        }
        if (arg.rfind("--", 0) != 0)
            throw std::invalid_argument("unexpected argument \"" + arg + "\"");
        arg = arg.substr(2);
        std::string value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw std::invalid_argument("--" + arg + " needs a value");
        }
        if (arg == "config")
            config_file = value;
        else
            flags[arg] = value;
    }

    ServerConfig c;
    c.data_dir =
        flags.count("data-dir") ? common::path_from_utf8(flags["data-dir"]) : default_data_dir();
    std::filesystem::path file = config_file;
    if (file.empty() && std::filesystem::exists(c.data_dir / "server.conf"))
        file = c.data_dir / "server.conf";
    std::map<std::string, std::string> settings;
    if (!file.empty()) settings = read_config_file(file);
    for (const auto& [key, value] : flags) settings[key] = value;
    // A port someone chose is kept or the start fails: clients elsewhere are pointed at it.
    c.port_fallback = settings.count("port") == 0;
    for (const auto& [key, value] : settings) apply(c, key, value);
    if (c.tls_cert.empty() != c.tls_key.empty())
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    if (!c.smtp_url.empty() && c.smtp_from.empty())
        throw std::invalid_argument("--smtp-url needs --smtp-from");
    if (!c.database.empty() && !(c.database.rfind("sqlite:", 0) == 0 && c.database.size() > 7) &&
        c.database.rfind("postgresql://", 0) != 0 && c.database.rfind("postgres://", 0) != 0)
        throw std::invalid_argument(
            "--database: expected sqlite:PATH or postgresql://..., got something else");
    return c;
}

std::string database_url(const ServerConfig& config) {
    if (!config.database.empty()) return config.database;
    return "sqlite:" + common::path_to_utf8(config.data_dir / "accounts.sqlite3");
}

std::filesystem::path code_key_file(const ServerConfig& config) {
    const std::string url = database_url(config);
    if (url.rfind("sqlite:", 0) == 0)
        return common::path_from_utf8(url.substr(7)).replace_extension(".codekey");
    return config.data_dir / "accounts.codekey";
}

const char* usage_text() {
    return R"(kalvido-server: the local recognition service for Kalvido.

Usage: kalvido-server [--option value]...

  --data-dir DIR      accounts database, outbox folder and server.conf
                      (default: $XDG_DATA_HOME/kalvido-server or
                      ~/.local/share/kalvido-server; %LOCALAPPDATA% on Windows)
  --config FILE       settings as "key = value" lines, the same keys as the options
                      (default: DATA_DIR/server.conf when it exists)
  --database URL      the account store: sqlite:PATH (default
                      sqlite:DATA_DIR/accounts.sqlite3) or a PostgreSQL URI,
                      postgresql://user:password@host:port/database, that any
                      number of nodes share; each node then needs the same
                      DATA_DIR/accounts.codekey (the first node makes it)
  --listen ADDRESS    address to listen on (default 127.0.0.1); any address but
                      loopback needs --tls-cert and --tls-key
  --port PORT         port (default 8765)
  --port-fallback yes|no
                      when the port is taken, listen on another free loopback port
                      and name it in DATA_DIR/instance.json (default: yes unless
                      --port is given; never for an address other than loopback)
  --tls-cert FILE     PEM certificate (chain) for HTTPS
  --tls-key FILE      PEM private key for HTTPS
  --smtp-url URL      mail server, e.g. smtps://mail.example.org:465 or
                      smtp://mail.example.org:587 (STARTTLS is required);
                      without it codes are written to DATA_DIR/outbox
  --smtp-from ADDRESS sender address of the code messages
  --smtp-secrets FILE file with "user = ..." and "password = ..." for the mail server
  --token-days N      lifetime of a sign-in token in days (default 30)

Recognition (each scan is read in a worker process of its own):
  --workers N         scans read side by side (default: one per processor core)
  --queue N           scans that may wait for a worker (default 64); more are
                      answered 503
  --scan-seconds N    time to read one scan (default 120, at most 200); its worker is
                      killed 10 s after that
  --worker-memory-mib N  address space of one worker in MiB (default 2048)

Connections:
  --client-timeout N  seconds a connection may stay silent or take to send a
                      request's headers (default 30)
  --max-connections N (default 256)
  --max-connections-per-client N  connections from one address (default 32)

Code messages:
  --mail-per-client-hour N  messages one client address may cause per hour (default 20)
  --mail-per-hour N         messages of the whole service per hour (default 200)

Behind a balancer:
  --trusted-proxy ADDR[,ADDR...]  balancers (addresses or address/prefix) whose
                      X-Forwarded-For header names the client; their connections
                      are not counted per client (default: none, the header is
                      ignored)
  --drain-seconds N   on SIGTERM: stop accepting, give the requests in flight N
                      seconds (default 20), hand back the uploads still waiting with
                      503 and Retry-After, then exit; a second signal ends at once
)";
}

}  // namespace kalvido::server
