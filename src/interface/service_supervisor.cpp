// Supervising the local service: look, prove, start, check, restart with a growing pause.
#include "interface/service_supervisor.h"

#include <algorithm>
#include <system_error>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "common/channels.h"
#include "common/paths.h"
#include "interface/app.h"
#include "interface/app_detail.h"
#include "interface/child_process.h"
#include "settings/config.h"

namespace kalvido::app {
namespace {

namespace fs = std::filesystem;

// How often the instance file is looked at while a started service comes up.
constexpr std::chrono::milliseconds INSTANCE_POLL{100};
// A service that stayed up this long starts again from the first pause when it fails.
constexpr std::chrono::seconds STEADY_UP{60};
// Health checks that must fail in a row before a running service counts as gone.
constexpr int FAILED_CHECKS_LIMIT = 3;

// UTF-8 text of a path for QProcess's program and arguments.
QString qtext(const fs::path& path) {
    return QString::fromStdString(common::path_to_utf8(path));
}

std::string service_url(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port);
}

}  // namespace

// Blocks until an address is set, close is called or limit passes; the predicate guards against
// spurious wakeups. A timeout with no address, or a closed object, gives nullopt.
std::optional<std::string> ServiceAddress::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return closed_ || !url_.empty(); });
    if (closed_ || url_.empty()) return std::nullopt;
    return url_;
}

std::string ServiceAddress::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
}

void ServiceAddress::set(const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        url_ = url;
    }
    changed_.notify_all();
}

void ServiceAddress::clear() {
    set({});
}

// Closing is permanent: closed_ is never reset here, so every current and later wait returns
// nullopt.
void ServiceAddress::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        url_.clear();
    }
    changed_.notify_all();
}

// context_ receives the timer's, the process's and the relay's calls; the timer is its child, so
// it goes with it. Restart pauses begin at first_pause.
ServiceSupervisor::ServiceSupervisor(Endpoint endpoint, LocalServiceOptions options,
                                     SupervisorHooks hooks)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      data_dir_(service_data_dir(options_)),
      hooks_(std::move(hooks)),
      context_(std::make_unique<QObject>()),
      relay_(std::make_shared<Relay>(context_.get())),
      pause_(options_.first_pause) {
    timer_ = new QTimer(context_.get());
    timer_->setSingleShot(true);
}

ServiceSupervisor::~ServiceSupervisor() {
    // shutdown runs first, so the process is stopped and every later step or probe result returns
    // early on closing_.
    shutdown();
    relay_->close();
}

long long ServiceSupervisor::own_pid() const {
    if (!process_ || process_->state() == QProcess::NotRunning) return 0;
    return process_->processId();
}

void ServiceSupervisor::start() {
    if (closing_) return;
    // A new epoch makes any probe result still on its way be ignored.
    ++epoch_;
    look_for_running();
}

void ServiceSupervisor::look_for_running() {
    const std::optional<InstanceInfo> found = read_instance(data_dir_);
    // No instance file means starting one. Otherwise a service already serving this data folder is
    // used if it proves the key, and a new one is launched only if it does not.
    if (!found) {
        launch();
        return;
    }
    probe_async(*found, options_.check_timeout, [this, found](Probe probe) {
        if (probe == Probe::Proven) {
            become_up(*found);
        } else {
            launch();
        }
    });
}

void ServiceSupervisor::launch() {
    const fs::path program =
        options_.program.empty() ? find_server_program(config::executable_dir()) : options_.program;
    if (program.empty()) {
        // Logged once per supervisor; go_down still schedules further tries with the growing
        // pause.
        if (!told_missing_) {
            common::log().error(
                "Не найдена программа {} — распознавание на этом компьютере "
                "недоступно. Переустановите Kalvido.",
                SERVER_PROGRAM_NAME);
            told_missing_ = true;
        }
        go_down();
        return;
    }
    std::error_code error;
    // Made here when missing, closed to other users as the service makes it.
    if (!fs::exists(data_dir_, error) && fs::create_directories(data_dir_, error)) {
        fs::permissions(data_dir_, fs::perms::owner_all, error);
    }
    process_ = std::make_unique<QProcess>();
    process_->setProgram(qtext(program));
    // Its usual port, or another free one when anything else holds it: the instance file
    // tells which.
    process_->setArguments({QStringLiteral("--data-dir"), qtext(data_dir_),
                            QStringLiteral("--listen"), QString::fromStdString(endpoint_.host),
                            QStringLiteral("--port"), QString::number(endpoint_.port),
                            QStringLiteral("--port-fallback"), QStringLiteral("yes")});
    // The service's console lines (the letters it saved among them) go to its log file.
    process_->setStandardOutputFile(qtext(data_dir_ / "server.log"), QIODevice::Append);
    process_->setStandardErrorFile(qtext(data_dir_ / "server.log"), QIODevice::Append);
    process_->setStandardInputFile(QProcess::nullDevice());
    platform::prepare_child(*process_);
    ++epoch_;
    QObject::connect(process_.get(), &QProcess::finished, context_.get(),
                     [this]() { on_process_end(); });
    process_->start();
    ++starts_;
    // Blocks the calling thread for up to 5 s; a program that cannot start counts as a failed
    // start.
    if (!process_->waitForStarted(5000)) {
        go_down();
        return;
    }
    platform::adopt_child(*process_);
    // The process has ready_timeout from here to write its instance file and pass a probe.
    deadline_ = std::chrono::steady_clock::now() + options_.ready_timeout;
    wait_for_instance();
}

void ServiceSupervisor::wait_for_instance() {
    if (closing_ || !process_ || process_->state() == QProcess::NotRunning) return;
    const std::optional<InstanceInfo> found = read_instance(data_dir_);
    // The file of the process just started; an older one may still lie there.
    if (found && found->pid == process_->processId()) {
        probe_async(*found, options_.check_timeout, [this, found](Probe probe) {
            if (probe == Probe::Proven) {
                become_up(*found);
            } else if (std::chrono::steady_clock::now() >= deadline_) {
                go_down();
            } else {
                schedule(INSTANCE_POLL, &ServiceSupervisor::wait_for_instance);
            }
        });
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        go_down();
        return;
    }
    schedule(INSTANCE_POLL, &ServiceSupervisor::wait_for_instance);
}

void ServiceSupervisor::become_up(const InstanceInfo& instance) {
    ++epoch_;
    instance_ = instance;
    failed_checks_ = 0;
    up_since_ = std::chrono::steady_clock::now();
    // instance.port, not endpoint_.port: with --port-fallback the service may be listening on
    // another port.
    const std::string url = service_url(endpoint_.host, instance.port);
    address_->set(url);
    if (outage_) common::log().info("Сервис распознавания снова работает.");
    outage_ = false;
    schedule(options_.check_interval, &ServiceSupervisor::check_health);
    if (hooks_.up) hooks_.up(url);
}

void ServiceSupervisor::check_health() {
    if (closing_ || !instance_) return;
    probe_async(*instance_, options_.check_timeout, [this](Probe probe) {
        // Unhealthy counts as a failed check, the same as no answer; any Proven check resets the
        // count, so only three failures in a row take the service down.
        failed_checks_ = probe == Probe::Proven ? 0 : failed_checks_ + 1;
        if (failed_checks_ >= FAILED_CHECKS_LIMIT) {
            go_down();
            return;
        }
        schedule(options_.check_interval, &ServiceSupervisor::check_health);
    });
}

void ServiceSupervisor::on_process_end() {
    if (closing_) return;
    go_down();
}

void ServiceSupervisor::go_down() {
    if (closing_) return;
    ++epoch_;
    const bool was_up = instance_.has_value();
    instance_.reset();
    address_->clear();
    // Only a process still running is killed; disconnecting first keeps its finished signal from
    // calling go_down again.
    if (process_ && process_->state() != QProcess::NotRunning) {
        // It does not answer: no polite stop can be expected of it.
        process_->disconnect();
        process_->kill();
        process_->waitForFinished(2000);
    }
    // A service that stayed up 60 s or longer restarts from first_pause, not from the grown pause.
    if (was_up && std::chrono::steady_clock::now() - up_since_ >= STEADY_UP) {
        pause_ = options_.first_pause;
    }
    // Logged and hooked only on the move into an outage; failed restarts while it lasts stay
    // silent.
    if (!outage_) {
        outage_ = true;
        common::log().error(
            "Сервис распознавания не отвечает, перезапускаю его. Сканы ждут "
            "в папке.");
        if (hooks_.down) hooks_.down();
    }
    // The current pause is used, then doubled up to longest_pause: with 1 s and 60 s the tries
    // wait 1, 2, 4, 8, 16, 32, 60, 60 s.
    schedule(pause_, &ServiceSupervisor::start);
    pause_ = std::min(pause_ * 2, options_.longest_pause);
}

void ServiceSupervisor::schedule(std::chrono::milliseconds after,
                                 void (ServiceSupervisor::*step)()) {
    // Dropping the previous connection and restarting the single-shot timer leaves one pending
    // step; a new schedule replaces the old one.
    timer_->disconnect();
    QObject::connect(timer_, &QTimer::timeout, context_.get(), [this, step]() { (this->*step)(); });
    timer_->start(static_cast<int>(after.count()));
}

void ServiceSupervisor::probe_async(InstanceInfo instance, std::chrono::milliseconds timeout,
                                    std::function<void(Probe)> done) {
    // The epoch at the call: any look, launch, rise, fall or shutdown in between makes the result
    // stale, and it is dropped.
    const int my_epoch = epoch_;
    detail::spawn_background([relay = relay_, host = endpoint_.host, instance, timeout,
                              done = std::move(done), my_epoch, this]() {
        // prove_instance blocks for up to timeout, so it runs in the task handed to
        // detail::spawn_background. The result comes back through relay_ and is checked again for
        // closing_ and the epoch before done runs; a failing post drops the result.
        const Probe probe = prove_instance(host, instance, timeout);
        try {
            relay->post([this, done, probe, my_epoch]() {
                if (closing_ || my_epoch != epoch_) return;
                done(probe);
            });
        } catch (...) {
        }
    });
}

void ServiceSupervisor::shutdown() {
    if (closing_) return;
    // The timer-driven steps and probe callbacks check this flag and return early; closing the
    // address below releases all waiters with nullopt.
    closing_ = true;
    ++epoch_;
    timer_->stop();
    address_->close();
    if (!process_) return;
    process_->disconnect();
    if (process_->state() == QProcess::NotRunning) return;
    // A polite stop with 5 s to finish, then a kill with 2 s more.
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(2000);
    }
}

}  // namespace kalvido::app
