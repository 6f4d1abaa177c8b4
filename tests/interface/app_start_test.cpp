// Start-up of the application controller, its small rules, and the relay that hands
// background results to the interface thread.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QApplication>
#include <QImage>
#include <QObject>

#include "app_fixture.h"
#include "interface/app_detail.h"
#include "service/api_client.h"

namespace kalvido::testing {
namespace {

using namespace std::chrono_literals;

// Each case pairs a settings record with the answer _account_saved must give. Both email and
// password must be present and non-blank after trimming, and a no-break space counts as blank.
// Spaces around a real address are allowed. Extra keys such as scan_folder and the order of keys
// do not change the answer.
TEST(AppRules, AccountSavedNeedsBothValuesNonBlank) {
    struct Case {
        config::Settings cfg;
        bool saved;
    };
    const Case cases[] = {
        {config::Settings::object(), false},
        {{{"email", "a@b.ru"}}, false},
        {{{"email", "a@b.ru"}, {"password", " \t"}}, false},
        {{{"email", "\u00a0"}, {"password", "secret1"}}, false},
        {{{"email", " a@b.ru "}, {"password", "secret1"}}, true},
        {{{"scan_folder", "/x"}, {"password", "secret1"}, {"email", "a@b.ru"}}, true},
    };
    for (const Case& c : cases) {
        // The record is dumped on failure so the failing case can be told apart in the output.
        EXPECT_EQ(app::detail::_account_saved(c.cfg), c.saved) << c.cfg.dump();
    }
}

// The service's own text is passed through only for RegisterError and AuthError. A ServiceFailure
// falls back to NET_ERROR_TEXT even though it carries a message, and so do any other
// std::exception, a thrown non-exception value such as 42, and a null exception_ptr.
TEST(AppRules, ErrorTextIsTheServicesOwnOnlyForRejections) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(api::RegisterError("Код неверный")), "Код неверный"},
        {std::make_exception_ptr(api::AuthError("Неверный пароль")), "Неверный пароль"},
        {std::make_exception_ptr(api::ServiceFailure("сервис ответил HTTP 500")),
         app::NET_ERROR_TEXT},
        {std::make_exception_ptr(std::runtime_error("boom")), app::NET_ERROR_TEXT},
        {std::make_exception_ptr(42), app::NET_ERROR_TEXT},
        {nullptr, app::NET_ERROR_TEXT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::detail::_net_error_text(c.error), c.text);
    }
}

// The relay is bound to a context object and runs posted callables on that object's thread. Here
// the post comes from a worker, and the run happens on the test thread once it processes events.
// Work that is still queued is dropped once the relay is closed.
TEST(AppRelay, DeliversOnTheContextThreadUntilClosed) {
    auto context = std::make_unique<QObject>();
    auto relay = std::make_shared<app::Relay>(context.get());
    std::atomic<int> delivered{0};
    std::thread::id where;

    std::thread([&] {
        relay->post([&] {
            where = std::this_thread::get_id();
            ++delivered;
        });
    }).join();
    // The worker has already joined, yet nothing has run: post only queues the callable, and only
    // the event processing inside wait_until below runs it.
    EXPECT_EQ(delivered, 0) << "delivery must wait for the interface thread's event loop";
    ASSERT_TRUE(wait_until([&] { return delivered == 1; }));
    // The recorded thread id proves the callable ran on the test thread, which owns the context,
    // and not on the posting worker.
    EXPECT_EQ(where, std::this_thread::get_id());

    // Queued before the context dies, never run after.
    EXPECT_TRUE(relay->post([&] { ++delivered; }));
    // Closing comes before the context is destroyed, and it must also discard the call that post
    // has just accepted. That is why delivered stays at 1 below.
    relay->close();
    context.reset();
    // After close, post refuses new work and returns false instead of queuing it.
    EXPECT_FALSE(relay->post([&] { ++delivered; }));
    // settle gives the event loop 50 ms in which a wrongly kept delivery would have run and raised
    // the count.
    settle(50ms);
    EXPECT_EQ(delivered, 1);
}

// _run_async takes a job that receives an HttpClient, a success callback, an error callback and
// the relay. The first job returns normally, so only the success callback runs. The second throws
// AuthError, and its exception_ptr reaches the error callback, where _net_error_text yields the
// service's own text.
TEST(AppRelay, RunAsyncHandsOverResultOrError) {
    QObject context;
    auto relay = std::make_shared<app::Relay>(&context);
    int done = 0;
    std::string error;
    app::detail::_run_async([](api::HttpClient&) {}, [&] { ++done; },
                            [&](std::exception_ptr e) { error = app::detail::_net_error_text(e); },
                            relay);
    app::detail::_run_async([](api::HttpClient&) { throw api::AuthError("нет"); }, [&] { ++done; },
                            [&](std::exception_ptr e) { error = app::detail::_net_error_text(e); },
                            relay);
    ASSERT_TRUE(wait_until([&] { return done == 1 && !error.empty(); }));
    EXPECT_EQ(error, "нет");
    // Once both jobs are done, background_threads must fall back to zero, so no worker thread
    // outlives the test.
    EXPECT_TRUE(wait_until([] { return app::background_threads() == 0; }));
}

TEST_F(AppTest, WindowIsBuiltAsTheProgramShowsIt) {
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::darkGreen);
    // A 32×32 icon.png is saved into the temporary program folder before start. With it the window
    // icon is non-null; NoIconFileMeansNoWindowIcon shows the same start without the file.
    ASSERT_TRUE(icon.save(QString::fromStdString((program.path() / "icon.png").string())));
    start();
    QWidget* window = app->window();
    EXPECT_EQ(window->windowTitle().toStdString(), "Kalvido");
    EXPECT_EQ(window->size(), QSize(700, 760));
    EXPECT_EQ(window->minimumSize(), QSize(640, 600));
    EXPECT_FALSE(window->windowIcon().isNull());
    // The container fills the window and grows with it.
    window->resize(900, 800);
    // Processing events lets the resize reach the layout before the container's size is compared.
    QApplication::processEvents();
    EXPECT_EQ(app->container()->size(), window->size());
    // Showing the first screen already counts as one change, so a fresh start reports generation
    // 1.
    EXPECT_EQ(app->generation(), 1);
}

TEST_F(AppTest, NoIconFileMeansNoWindowIcon) {
    start();
    EXPECT_TRUE(app->window()->windowIcon().isNull());
}

struct FirstScreenCase {
    const char* name;
    // The remaining fields give the expected first screen, whether the watcher runs, and whether
    // the default server address is used.
    config::Settings cfg;  // null: no settings file at all
    const char* screen;
    bool watching;
    // True when server_url should be api::default_server_url() rather than the fake service's
    // address.
    bool default_url;
};

class FirstScreen : public AppTest, public ::testing::WithParamInterface<FirstScreenCase> {};

TEST_P(FirstScreen, FollowsWhatTheSettingsHold) {
    const FirstScreenCase& c = GetParam();
    std::filesystem::path folder = scans.path() / "Сканы";
    std::filesystem::create_directories(folder);
    // For the null case no file is written at all. write_settings would otherwise add the fake
    // service's server_url.
    if (!c.cfg.is_null()) {
        config::Settings cfg = c.cfg;
        // The cases hold "" for scan_folder as a marker only; it is replaced by a real, existing
        // folder, so a case just says whether a folder is set.
        if (cfg.contains("scan_folder")) cfg["scan_folder"] = folder.string();
        write_settings(cfg);
    }
    start();
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(app->watcher().is_running(), c.watching);
    // write_settings adds the fake service's address unless the record names one. So only
    // "nothing" (no file) and "empty_server_url" (an explicit "") fall back to the default.
    EXPECT_EQ(app->server_url(), c.default_url ? api::default_server_url() : service.base_url());
    if (c.watching) {
        // The run signs in to the configured service and reports it on the badge.
        EXPECT_TRUE(wait_until([&] { return badge_text().find("Слежу") != std::string::npos; }))
            << badge_text();
        EXPECT_EQ(service.count("/v1/login"), 1u);
    }
    // No case may raise a message box during start-up.
    EXPECT_TRUE(boxes.empty());
}

// An account with no folder; in the cases it leads to the folder screen with no watching.
const config::Settings ACCOUNT = {{"email", "anna@example.ru"}, {"password", "secret1"}};

INSTANTIATE_TEST_SUITE_P(
    App, FirstScreen,
    ::testing::Values(
        FirstScreenCase{"nothing", nullptr, "welcome", false, true},
        FirstScreenCase{"account_only", ACCOUNT, "folder", false, false},
        FirstScreenCase{"folder_only", {{"scan_folder", ""}}, "welcome", false, false},
        FirstScreenCase{
            "complete",
            {{"email", "anna@example.ru"}, {"password", "secret1"}, {"scan_folder", ""}},
            "status",
            true,
            false},
        FirstScreenCase{"blank_password",
                        {{"email", "anna@example.ru"}, {"password", "  "}, {"scan_folder", ""}},
                        "welcome",
                        false,
                        false},
        FirstScreenCase{"empty_server_url",
                        {{"email", "anna@example.ru"}, {"server_url", ""}},
                        "welcome",
                        false,
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, UnreadableSettingsStartAtWelcome) {
    std::filesystem::create_directories(config::config_dir());
    // A file that is not valid JSON is treated like having no account, so start-up still lands on
    // welcome.
    std::ofstream(config::config_path()) << "{not json";
    start();
    EXPECT_EQ(screen(), "welcome");
}

TEST_F(AppTest, EveryScreenChangeBumpsTheGeneration) {
    start();
    const int first = app->generation();
    click("register_button");
    EXPECT_EQ(screen(), "register");
    EXPECT_EQ(app->generation(), first + 1);
    click("back_button");
    EXPECT_EQ(screen(), "welcome");
    EXPECT_EQ(app->generation(), first + 2);
    // Exactly one screen lives in the container, the replaced one is gone for good.
    wait_until([] { return false; }, 30ms);
    // Only direct children are counted, so the current screen's own widgets do not add to the
    // total.
    EXPECT_EQ(app->container()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
}

}  // namespace
}  // namespace kalvido::testing
