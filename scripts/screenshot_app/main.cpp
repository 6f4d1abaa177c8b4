// Runs the application controller's real window against the loopback fake service and
// photographs the X screen with ImageMagick's `import`: the live status screen with log lines
// that arrived through the log channel, every status badge as it arrives through the status
// channel, the sign-out question and a done box over the window, and the code step of a
// registration against the local service the program started itself.
// Usage: kalvido-app-screenshots OUT_DIR   (under Xvfb; see scripts/screenshots_app.sh)
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include "common/channels.h"
#include "intake/folder_watch.h"
#include "interface/app.h"
#include "interface/message_box.h"
#include "settings/config.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/test_support.h"

namespace {

using namespace kalvido;

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The window's corner is the screen's (no window manager); boxes open over the window.
bool photograph(const QString& out_dir, const QString& name, QWidget* window) {
    const QString file = QStringLiteral("%1/%2.png").arg(out_dir, name);
    const QString crop = QStringLiteral("%1x%2+0+0").arg(window->width()).arg(window->height());
    const int code = QProcess::execute(
        QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                   QStringLiteral("-crop"), crop, QStringLiteral("+repage"), file});
    if (code != 0) std::fprintf(stderr, "import failed for %s\n", qPrintable(file));
    return code == 0;
}

const char* const LOG_LINES[] = {
    "09:15:31  Новый файл в папке: скан_0001.pdf",
    "09:15:34  Записан чек: 1250.00 руб., ФД 48213",
    "09:15:34  Записан чек: 318.50 руб., ФД 48214",
    "09:15:35  Чек ФН 7380440700123456 ФД 48213 уже записан, пропускаю",
    "09:15:35  скан_0001.pdf: записано чеков 2, пропущено повторов 1",
    "09:20:12  Новый файл в папке: скан_0002.jpg",
    "09:20:15  Записан чек: 74.90 руб., ФД 1183",
    "09:20:15  скан_0002.jpg: записано чеков 1, не разобрано минимум 1 - сверьте с листом",
};

const common::WatchStatus STATUSES[] = {
    common::WatchStatus::Connecting,  common::WatchStatus::Online,
    common::WatchStatus::AuthError,   common::WatchStatus::Offline,
    common::WatchStatus::ConfigError, common::WatchStatus::Stopped};

// A first start with the built-in address: the program starts the real kalvido-server (on a
// port of its own here), and registration's code step links the letter the service saved.
int photograph_local_service(const QString& out_dir) {
    testing::TempDir data;
    config::save({{"server_url", ""}});
    app::AppOptions options;
    options.default_server_url = "http://127.0.0.1:" + std::to_string(kalvido::testing::free_port());
    options.local_service.program = KALVIDO_SERVER_PROGRAM;
    options.local_service.data_dir = data.path();
    app::App app(options);
    QWidget* window = app.window();
    window->move(0, 0);
    window->show();
    settle(600);
    auto* container = app.container();
    container->findChild<QAbstractButton*>(QStringLiteral("register_button"))->click();
    settle(200);
    container->findChild<QLineEdit*>(QStringLiteral("email_field"))
        ->setText(QStringLiteral("buh@example.ru"));
    container->findChild<QAbstractButton*>(QStringLiteral("send_button"))->click();
    QElapsedTimer waited;
    waited.start();
    QWidget* link = nullptr;
    while (waited.elapsed() < 15000) {
        settle(100);
        link = container->findChild<QWidget*>(QStringLiteral("letter_link"));
        if (link && link->isVisible()) break;
    }
    if (!link || !link->isVisible()) {
        std::fprintf(stderr, "the code step shows no letter\n");
        return 1;
    }
    return photograph(out_dir, QStringLiteral("app_register_code_letter"), window) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kalvido-app-screenshots OUT_DIR\n");
        return 2;
    }
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);

    testing::FakeService service;
    testing::TempDir home;
    const std::filesystem::path scans = home.path() / "Documents" / "Чеки на распознавание";
    std::filesystem::create_directories(scans);
    config::set_home_dir(home.path());
    gui::set_home_dir(home.path());
    config::set_base_dir(std::filesystem::path(KALVIDO_ICON_DIR));
    // The password stays in memory: every real credential store is left alone.
    config::set_credential_store(std::make_shared<kalvido::testing::MemoryCredentialStore>());
    config::save({{"email", "buh@example.ru"},
                  {"password", "secret1"},
                  {"scan_folder", scans.string()},
                  {"server_url", service.base_url()}});
    // Nothing of this run may land in the source tree's program folder.
    testing::TempDir program;
    int failures = 0;
    {
        app::App app;
        QWidget* window = app.window();
        window->move(0, 0);
        window->show();
        settle(600);
        config::set_base_dir(program.path());

        // The watcher's own first lines and badge, then a morning's worth of scans.
        for (const char* line : LOG_LINES) common::log_queue().put(line);
        settle(500);
        if (!photograph(out_dir, QStringLiteral("app_status_live"), window)) ++failures;

        for (const common::WatchStatus status : STATUSES) {
            common::status_queue().put(status);
            settle(400);
            if (!photograph(out_dir,
                            QStringLiteral("app_status_badge_%1")
                                .arg(QLatin1String(common::status_text(status))),
                            window)) {
                ++failures;
            }
        }

        // The boxes: photographed while open, then closed as a user would.
        auto shoot_and_close = [&](const QString& name) {
            QTimer::singleShot(500, [&, name] {
                if (!photograph(out_dir, name, window)) ++failures;
                if (QWidget* box = QApplication::activeModalWidget()) box->close();
            });
        };
        shoot_and_close(QStringLiteral("app_box_logout_question"));
        app::message_box::question(window, "Выход",
                                   "Выйти из аккаунта? Почта и пароль будут удалены с этого "
                                   "компьютера, для приёма чеков нужно будет войти снова.",
                                   "Отмена", "Выйти");
        shoot_and_close(QStringLiteral("app_box_folder_saved"));
        app::message_box::information(window, "Готово", "Папка сохранена:\n" + scans.string());
    }
    failures += photograph_local_service(out_dir);
    // The watcher run ends before the folders it watches go away.
    QElapsedTimer waited;
    waited.start();
    while (folder_watch::live_runs() > 0 && waited.elapsed() < 10000) settle(50);
    std::printf("%s\n", failures == 0 ? "ok" : "failures");
    return failures == 0 ? 0 : 1;
}
