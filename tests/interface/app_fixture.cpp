// The application controller's test bed: folders, seams and screen lookups.
#include "app_fixture.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>

#include "common/channels.h"
#include "intake/folder_watch.h"
#include "interface/gui/widgets.h"

namespace kalvido::testing {

// Runs Qt's events in slices of at most 20 ms between checks and deletes objects queued by
// deleteLater, so widgets of a replaced screen leave findChild lookups. At the deadline done is
// asked once more, so a condition met during the last slice still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition is never true, so this simply runs events for the whole duration.
void settle(std::chrono::milliseconds duration) {
    wait_until([] { return false; }, duration);
}

// Points settings, the GUI and credentials at this test's temporary folders and store before any
// App exists.
void AppTest::SetUp() {
    config::set_home_dir(home.path());
    gui::set_home_dir(home.path());
    config::set_base_dir(program.path());
    config::set_credential_store(store);
    // Records each box; answers are taken from the front of answers, and the answer is false once
    // they run out.
    app::message_box::set_responder([this](const app::message_box::Shown& box) {
        boxes.push_back(box);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    });
    // Nothing left over from an earlier test reaches this one's status screen.
    common::log_queue().drain();
    common::status_queue().drain();
}

// Destroying the App is safe when none exists, so TearDown can call this again after a test has
// already stopped it.
void AppTest::stop_app() {
    app.reset();
    // Late results and watcher runs of this test end before its folders go away.
    EXPECT_TRUE(
        wait_until([] { return app::background_threads() == 0 && folder_watch::live_runs() == 0; },
                   std::chrono::seconds(20)));
}

// The App and its threads stop first, so nothing still running sees the seams being reset below.
void AppTest::TearDown() {
    stop_app();
    common::disable_log_file();
    gui::set_file_opener({});
    common::notice_queue().drain();
    app::message_box::set_responder({});
    config::set_credential_store(nullptr);
    config::set_base_dir(std::nullopt);
    config::set_home_dir(std::nullopt);
    gui::set_home_dir(std::nullopt);
    common::log_queue().drain();
    common::status_queue().drain();
}

void AppTest::write_settings(config::Settings values) {
    // Settings without an address always point at this test's fake service, never at a real one.
    if (!values.contains("server_url")) values["server_url"] = service.base_url();
    config::save(values);
}

// Short poll and timeout values keep tests quick. configure runs after the defaults, so a test can
// override any of them, for example the tray.
app::App& AppTest::start(const std::function<void(app::AppOptions&)>& configure) {
    app::AppOptions options;
    options.poll_ms = 20;
    options.watch.poll_seconds = 0.05;
    options.watch.account_timeout_seconds = 5;
    options.watch.upload_timeout_seconds = 5;
    // Never the real service, whatever this machine has installed; its own tests start one.
    options.local_service.enabled = false;
    // The log file in this test's home; no tray icon unless a test asks for one.
    options.log_file = home.path() / "data" / "kalvido.log";
    options.tray = false;
    options.monitor_ms = 20;
    if (configure) configure(options);
    app = std::make_unique<app::App>(options);
    app->window()->show();
    QApplication::processEvents();
    return *app;
}

// Each screen is recognised by a widget name; the names are tried in a fixed order and the first
// match wins. Empty when there is no App or no name matches.
std::string AppTest::screen() const {
    if (!app) return {};
    auto has = [this](const char* name) {
        return app->container()->findChild<QWidget*>(QString::fromUtf8(name)) != nullptr;
    };
    if (has("status_badge")) return "status";
    if (has("save_folder_button")) return "settings";
    if (has("help_text")) return "help";
    if (has("use_folder_button")) return "folder";
    if (has("forgot_button")) return "login";
    if (has("password_hint")) return "register";
    if (has("send_button")) return "reset";
    if (has("register_button")) return "welcome";
    return {};
}

void AppTest::click(const char* name) const {
    auto* button = find<QAbstractButton>(name);
    ASSERT_NE(button, nullptr);
    // QAbstractButton::click does nothing on a disabled button, so the check turns a silent no-op
    // into a failure.
    ASSERT_TRUE(button->isEnabled()) << name << " is disabled";
    button->click();
}

void AppTest::type(const char* name, const std::string& text) const {
    auto* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr);
    field->setText(QString::fromStdString(text));
}

// Rich-text labels go through QTextDocument, so links become their visible text and line
// separators become '\n'. Other widget types give an empty string.
std::string AppTest::text(const char* name) const {
    QWidget* widget = find<QWidget>(name);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->textFormat() != Qt::RichText) return label->text().toStdString();
        // A label with links: the text as it reads.
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText()
            .replace(QChar::LineSeparator, QLatin1Char('\n'))
            .toStdString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) return field->text().toStdString();
    return {};
}

std::string AppTest::log_text() const {
    auto* log = app->container()->findChild<QPlainTextEdit*>(QStringLiteral("log_widget"));
    return log ? log->toPlainText().toStdString() : std::string();
}

std::string AppTest::badge_text() const {
    auto* badge = app->container()->findChild<QLabel*>(QStringLiteral("status_badge"));
    return badge ? badge->text().toStdString() : std::string();
}

// Searches the newest boxes first and returns the latest with this title, or nullptr once
// wait_until's timeout has passed.
const app::message_box::Shown* AppTest::wait_for_box(const std::string& title) {
    auto last = [this, &title]() -> const app::message_box::Shown* {
        for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
            if (it->title == title) return &*it;
        }
        return nullptr;
    };
    wait_until([&] { return last() != nullptr; });
    return last();
}

// Reads the settings straight from the file on disk, and an empty object when the file does not
// exist.
config::Settings AppTest::file_settings() const {
    std::ifstream in(config::config_path(), std::ios::binary);
    if (!in) return config::Settings::object();
    std::stringstream text;
    text << in.rdbuf();
    return config::Settings::parse(text.str());
}

}  // namespace kalvido::testing
