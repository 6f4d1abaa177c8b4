// The bundled kalvido-server, started on demand: when the program uses the built-in service
// address on this machine and nothing answers there, it starts the service itself and stops
// it again at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QProcess;

namespace kalvido::app {

inline constexpr const char* SERVER_PROGRAM_NAME = "kalvido-server";

// Where and how the service is started; tests point it at a stand-in.
struct LocalServiceOptions {
    bool enabled = true;
    // Empty: beside the program's executable, else on the PATH.
    std::filesystem::path program;
    // Empty: the user's data folder joined with "kalvido-server" (the service's own default).
    std::filesystem::path data_dir;
    // How long a freshly started service may take to answer before calls go ahead anyway.
    std::chrono::milliseconds ready_timeout{10000};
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

// True when something accepts a connection at the endpoint within `timeout`.
bool answers(const Endpoint& endpoint, std::chrono::milliseconds timeout);

// The newest letter to `email` written at `not_before` or later (letters are
// "<milliseconds since 1970>-<n>.eml" files whose "To:" header names the address; case does
// not matter), or nullopt.
std::optional<std::filesystem::path> newest_letter(
    const std::filesystem::path& outbox, const std::string& email,
    std::chrono::system_clock::time_point not_before = {});

// The service program: `kalvido-server` beside `executable_dir`, else the one on the PATH;
// empty when there is none.
std::filesystem::path find_server_program(const std::filesystem::path& executable_dir);

// Waits, on any thread, until a freshly started service answers; bounded by the start-up
// time the service was given. Outlives the service safely (it holds no part of it).
class ReadyGate {
public:
    ReadyGate(Endpoint endpoint, std::chrono::steady_clock::time_point deadline);
    // Returns true once the service answers, false when the start-up time is over first.
    bool wait();
    // True once wait() has seen the service answer; never waits.
    bool is_ready() const { return ready_.load(); }

private:
    const Endpoint endpoint_;
    const std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> ready_{false};
};

// A service this program started. Destruction stops it.
class LocalService {
public:
    // Starts the service when `server_url` is the built-in default on this machine and nothing
    // answers there; does not wait for it to answer (see ready_gate). nullptr when no service
    // was started (another address, one already answering, no program, a failed start).
    static std::unique_ptr<LocalService> start_if_needed(const std::string& server_url,
                                                         const std::string& default_url,
                                                         const LocalServiceOptions& options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Service calls and watching wait at this gate while the service is coming up.
    std::shared_ptr<ReadyGate> ready_gate() const { return gate_; }
    // Ends the service (politely, then by force); later calls do nothing.
    void stop();
    // Where the service puts the code letters when it has no mail server.
    std::filesystem::path outbox() const { return data_dir_ / "outbox"; }
    std::optional<std::filesystem::path> newest_letter(
        const std::string& email, std::chrono::system_clock::time_point not_before = {}) const;

private:
    LocalService(std::unique_ptr<QProcess> process, std::filesystem::path data_dir,
                 std::shared_ptr<ReadyGate> gate);

    std::unique_ptr<QProcess> process_;
    std::filesystem::path data_dir_;
    std::shared_ptr<ReadyGate> gate_;
};

}  // namespace kalvido::app
