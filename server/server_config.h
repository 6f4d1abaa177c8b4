// Settings of kalvido-server: defaults, an optional config file, command-line flags.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kalvido::server {

struct ServerConfig {
    std::filesystem::path data_dir;  // accounts database, outbox, server.conf
    // The account store: "sqlite:PATH" or a PostgreSQL URI "postgresql://..."; empty: the
    // SQLite file DATA_DIR/accounts.sqlite3.
    std::string database;
    std::string listen = "127.0.0.1";
    int port = 8765;
    // When the port is taken by anything else, listen on another free port (loopback only;
    // the instance file names it). Default: only when no port was set.
    bool port_fallback = true;
    std::string tls_cert;
    std::string tls_key;
    std::string smtp_url;  // empty: codes go to the outbox folder
    std::string smtp_from;
    std::string smtp_secrets;  // file with "user = …" and "password = …"
    int token_days = 30;
    int workers = 0;  // recognition worker processes; 0: one per core
    int queue = 64;   // scans waiting for a worker
    int scan_seconds = 120;
    int worker_memory_mib = 2048;
    int client_timeout = 30;  // seconds a connection may stay silent
    int max_connections = 256;
    int max_connections_per_client = 32;
    int mail_per_client_hour = 20;
    int mail_per_hour = 200;

    // A node behind a balancer.
    // Balancers ("ADDR[,ADDR…]", addresses or address/prefix) whose "X-Forwarded-For"
    // names the client; empty: nobody's, the peer is the client.
    std::string trusted_proxies;
    int drain_seconds = 20;  // after SIGTERM, time given to the requests in flight

    bool help = false;
};

// Per-user data folder: %LOCALAPPDATA%\kalvido-server on Windows, otherwise
// $XDG_DATA_HOME/kalvido-server or ~/.local/share/kalvido-server.
std::filesystem::path default_data_dir();

// Flags win over the config file ("--config FILE", else DATA_DIR/server.conf when present),
// which wins over the defaults. Throws std::invalid_argument with a message for the user.
ServerConfig parse_config(const std::vector<std::string>& args);

const char* usage_text();

// The account store's URL: `database`, or the SQLite file in the data folder.
std::string database_url(const ServerConfig& config);
// The file of the code key: beside a SQLite file, else in the data folder (and then the
// same file on every node).
std::filesystem::path code_key_file(const ServerConfig& config);

}  // namespace kalvido::server
