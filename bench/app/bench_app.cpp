// Measures the desktop program in-process.
//   bench_app start          start-up as the program does it, then prints when the first
//                            screen was painted (wall-clock nanoseconds) and exits
//   bench_app idle SPEED MIN watching an empty folder on the status screen, every pause
//                            divided by SPEED, for MIN minutes of program time; prints the
//                            resident memory once per program minute
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "intake/folder_watch.h"
#include "interface/app.h"
#include "common/channels.h"
#include "settings/config.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/test_support.h"

namespace {

// Uses system_clock rather than steady_clock, so the nanoseconds count from the epoch and can be
// set beside a start-time stamp taken outside this process.
long long wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the "VmRSS:   51234 kB" line; atol skips the spaces after the 6-character prefix and stops
// at " kB", giving 51234. Gives -1 when the file or the line is missing.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Keeps the wall time of the first paint event only: a zero painted_ns means nothing has been
// painted yet, and later paints leave it unchanged.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_ns == 0) painted_ns = wall_ns();
        // Hands back the base class's answer so the paint is not swallowed and the window still
        // draws.
        return QObject::eventFilter(watched, event);
    }
    long long painted_ns = 0;
};

int measure_start(int argc, char** argv) {
    const long long main_ns = wall_ns();
    QApplication application(argc, argv);
    kalvido::app::App app;
    FirstPaint paint;
    app.window()->installEventFilter(&paint);
    app.window()->show();
    while (paint.painted_ns == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const char* screen = "other";
    // Names which screen start-up chose by looking up named child widgets; the status badge is
    // checked first, so it wins if several are present.
    if (app.container()->findChild<QWidget*>(QStringLiteral("status_badge"))) {
        screen = "status";
    } else if (app.container()->findChild<QWidget*>(QStringLiteral("use_folder_button"))) {
        screen = "folder";
    } else if (app.container()->findChild<QWidget*>(QStringLiteral("register_button"))) {
        screen = "welcome";
    }
    std::printf("main_ns=%lld painted_ns=%lld rss_kb=%ld screen=%s\n", main_ns, paint.painted_ns,
                resident_kb(), screen);
    std::fflush(stdout);
    kalvido::folder_watch::exit_program(0);
}

int measure_idle(int argc, char** argv, double speed, int minutes) {
    using namespace kalvido;
    QApplication application(argc, argv);
    kalvido::testing::FakeService service;
    kalvido::testing::TempDir home, program, scans;
    // Home, program and scan folders are temporary, so the saved settings never touch the user's
    // own.
    config::set_home_dir(home.path());
    config::set_base_dir(program.path());
    // The password stays in memory: every real credential store is left alone.
    config::set_credential_store(std::make_shared<kalvido::testing::MemoryCredentialStore>());
    config::save({{"email", "bench@example.ru"},
                  {"password", "secret1"},
                  {"scan_folder", scans.path().string()},
                  {"server_url", service.base_url()}});

    app::AppOptions options;
    // The max keeps a large SPEED from rounding the poll interval down to 0 ms.
    options.poll_ms = std::max(1, static_cast<int>(app::POLL_MS / speed));
    options.watch.poll_seconds = folder_watch::POLL_SECONDS / speed;
    app::App app(options);
    app.window()->show();

    // One program minute lasts 60000/SPEED real milliseconds, e.g. SPEED 60 gives a sampler tick
    // every 1000 ms.
    const auto minute = std::chrono::milliseconds(static_cast<long>(60000 / speed));
    std::printf("speed=%g poll_ms=%d watch_poll_s=%g\n", speed, options.poll_ms,
                options.watch.poll_seconds);
    std::printf("minute=0 rss_kb=%ld\n", resident_kb());
    std::fflush(stdout);
    int elapsed = 0;
    QTimer sampler;
    // Each tick counts one program minute and prints the memory and the fake service's login
    // count, then quits once MIN minutes have been printed.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        ++elapsed;
        std::printf("minute=%d rss_kb=%ld logins=%zu\n", elapsed, resident_kb(),
                    service.count("/v1/login"));
        std::fflush(stdout);
        if (elapsed >= minutes) QApplication::quit();
    });
    sampler.start(minute);
    QApplication::exec();
    folder_watch::exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start") return measure_start(argc, argv);
    // argc > 3 makes sure argv[2] and argv[3] exist; atof and atoi give 0 for text that is not a
    // number.
    if (mode == "idle" && argc > 3)
        return measure_idle(argc, argv, std::atof(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: bench_app start | bench_app idle SPEED MINUTES\n");
    return 2;
}
