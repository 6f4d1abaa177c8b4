// The program's own local service, kept alive: found by its instance file and proven before
// any request goes to it, started when there is none, and restarted with a growing pause when
// it exits or stops answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "interface/local_service.h"

class QObject;
class QProcess;
class QTimer;

namespace kalvido::app {

class Relay;

// The address of the proven service, for any thread: calls wait here while there is none.
class ServiceAddress {
public:
    // The address once there is one, within `limit`; nullopt when there is none by then or
    // the program is closing.
    std::optional<std::string> wait(std::chrono::milliseconds limit);
    std::string current() const;
    void set(const std::string& url);
    void clear();
    // Wakes every waiter for good.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string url_;
    bool closed_ = false;
};

// What the supervisor tells its owner, on the interface thread.
struct SupervisorHooks {
    // The service was proven at `url`: at the start, and again after every outage.
    std::function<void(const std::string& url)> up;
    // The service stopped answering or exited: once per outage, before the restarts.
    std::function<void()> down;
};

// Lives on the interface thread, which also starts the service process, so that on Linux the
// process ends with the program (see child_process.h). Health checks run on short-lived
// background threads.
class ServiceSupervisor {
public:
    ServiceSupervisor(Endpoint endpoint, LocalServiceOptions options, SupervisorHooks hooks);
    // shutdown()
    ~ServiceSupervisor();
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Uses this user's own service when one runs and proves itself, otherwise starts one.
    void start();
    // Stops supervising and ends the process this program started (politely, then by force,
    // at most about 7 s); a service it found running is left alone. Later calls do nothing.
    void shutdown();

    std::shared_ptr<ServiceAddress> address() const { return address_; }
    // The proven address, empty while there is none.
    std::string url() const { return address_->current(); }
    std::filesystem::path outbox() const { return data_dir_ / "outbox"; }
    // Processes started so far (tests).
    int starts() const { return starts_; }
    // The process id of the running service this program started, else 0 (tests).
    long long own_pid() const;

private:
    void look_for_running();
    void launch();
    void wait_for_instance();
    void become_up(const InstanceInfo& instance);
    void check_health();
    void on_process_end();
    void go_down();
    // Makes `step` the one pending step, `after` from now.
    void schedule(std::chrono::milliseconds after, void (ServiceSupervisor::*step)());
    // Runs `probe` off this thread and hands its result back, unless the supervisor moved on.
    void probe_async(InstanceInfo instance, std::chrono::milliseconds timeout,
                     std::function<void(Probe)> done);

    const Endpoint endpoint_;
    const LocalServiceOptions options_;
    const std::filesystem::path data_dir_;
    SupervisorHooks hooks_;
    std::shared_ptr<ServiceAddress> address_ = std::make_shared<ServiceAddress>();
    std::unique_ptr<QObject> context_;
    std::shared_ptr<Relay> relay_;
    QTimer* timer_ = nullptr;  // the one pending step: a restart, a check, a look at the file
    std::unique_ptr<QProcess> process_;
    std::optional<InstanceInfo> instance_;
    // Bumped at every change of state, so that a late health result is dropped.
    int epoch_ = 0;
    bool closing_ = false;
    bool outage_ = false;  // down since the last time it was proven
    bool told_missing_ = false;
    int failed_checks_ = 0;
    int starts_ = 0;
    std::chrono::milliseconds pause_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point up_since_;
};

}  // namespace kalvido::app
