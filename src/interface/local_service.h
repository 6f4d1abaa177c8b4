// Helpers around the bundled kalvido-server: which address may have one, where the program is,
// its code letters, and the proof that a service on this machine is this user's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kalvido::app {

inline constexpr const char* SERVER_PROGRAM_NAME = "kalvido-server";

// Where and how the service is started and watched; tests point it at a stand-in and
// shorten the pauses.
struct LocalServiceOptions {
    bool enabled = true;
    // Empty: beside the program's executable, else on the PATH.
    std::filesystem::path program;
    // Empty: the user's data folder joined with "kalvido-server" (the service's own default).
    std::filesystem::path data_dir;
    // How long a freshly started service may take to prove itself before it counts as failed;
    // calls made meanwhile wait as long.
    std::chrono::milliseconds ready_timeout{15000};
    // Between two health checks of a running service, and the time one check may take.
    std::chrono::milliseconds check_interval{5000};
    std::chrono::milliseconds check_timeout{5000};
    // Pauses before a restart: the first, doubled after every failed start up to the longest.
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{60000};
};

// Host and port of a service address that the program may start a service for.
struct Endpoint {
    std::string host;
    int port = 0;
};

// The endpoint to start a service on: only when `server_url` is the built-in default
// `default_url` and names this machine; nullopt for any other address.
std::optional<Endpoint> local_endpoint(const std::string& server_url,
                                       const std::string& default_url);

// The newest letter to `email` written at `not_before` or later (letters are
// "<milliseconds since 1970>-<n>.eml" files whose "To:" header names the address; case does
// not matter), or nullopt.
std::optional<std::filesystem::path> newest_letter(
    const std::filesystem::path& outbox, const std::string& email,
    std::chrono::system_clock::time_point not_before = {});

// The service program: `kalvido-server` beside `executable_dir`, else the one on the PATH;
// empty when there is none.
std::filesystem::path find_server_program(const std::filesystem::path& executable_dir);

// The service's data folder: the option's, else the one kalvido-server uses by default.
std::filesystem::path service_data_dir(const LocalServiceOptions& options);

// What a running service's instance file says (see kalvido-server's data folder).
struct InstanceInfo {
    int port = 0;
    long long pid = 0;
    std::string key;
};

// The instance file in `data_dir`, or nullopt when it is missing, unreadable or malformed.
std::optional<InstanceInfo> read_instance(const std::filesystem::path& data_dir);

// HMAC-SHA256, as lower-case hex, that the instance with `key` gives for `challenge` on `port`.
std::string expected_proof(const std::string& key, const std::string& challenge, int port);

enum class Probe {
    Proven,     // our service, and it can serve
    Unhealthy,  // our service, but it says it cannot serve (503)
    Unproven,   // nothing answers, something else answers, or the proof is wrong
};

// Asks GET /v1/health with a fresh random challenge on `host`:`instance.port`, within
// `timeout`, and checks the proof against the instance key. The key never leaves this process.
Probe prove_instance(const std::string& host, const InstanceInfo& instance,
                     std::chrono::milliseconds timeout);

}  // namespace kalvido::app
