// The application controller and its local service: which address calls go to, what the
// service's ups and downs do to watching, and the order of things when the window closes.
#include <thread>

#include "common/channels.h"
#include "interface/app.h"
#include "interface/app_detail.h"

namespace kalvido::app {

void App::supervise_local_service(const std::string& default_url) {
    // An address in the settings is the user's choice: nothing is started or watched for it.
    if (!options_.local_service.enabled || !config::text_of(cfg_, "server_url").empty()) return;
    const std::optional<Endpoint> endpoint = local_endpoint(default_url, default_url);
    if (!endpoint) return;
    SupervisorHooks hooks;
    hooks.up = [this](const std::string&) { on_service_up(); };
    hooks.down = [this]() { on_service_down(); };
    supervisor_ = std::make_unique<ServiceSupervisor>(*endpoint, options_.local_service, hooks);
    supervisor_->start();
}

std::string App::current_url() const {
    return supervisor_ ? supervisor_->url() : server_url_;
}

void App::on_service_up() {
    // A fresh run for the proven address (its port may have moved): sign-in and watching
    // resume by themselves, off this thread, as a restart does.
    if (closed_ || !config::is_complete(cfg_)) return;
    detail::spawn_background([watcher = watcher_, copy = watch_settings()]() {
        try {
            watcher->start(copy);
        } catch (...) {
        }
    });
}

void App::on_service_down() {
    if (closed_) return;
    // Watching pauses rather than fail scans against a service that is not there; the scans
    // wait in the folder. The badge says why once the run has ended.
    detail::spawn_background(
        [watcher = watcher_, relay = relay_, address = supervisor_->address()]() {
            try {
                watcher->stop();
                relay->post([address]() {
                    if (address->current().empty())
                        common::set_status(common::WatchStatus::Offline);
                });
            } catch (...) {
            }
        });
}

void App::close_down() {
    if (closed_) return;
    closed_ = true;
    // The run sees its signal between two steps and abandons an upload in flight; a scan
    // stays where it is unless its rows were all recorded.
    watcher_->shutdown();
    const auto deadline = std::chrono::steady_clock::now() + options_.close_wait;
    while (folder_watch::live_runs() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (supervisor_) supervisor_->shutdown();
}

}  // namespace kalvido::app
