// The bundled service started on demand: which addresses may start one, finding its code
// letters, and a real child process started once, left alone when something answers, and
// stopped at exit; the registration screen then links the letter.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <QAbstractButton>

#include "app_fixture.h"
#include "interface/local_service.h"
#include "support/test_support.h"

namespace kalvido::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalEndpoint, OnlyTheBuiltInAddressOnThisMachine) {
    const struct {
        const char* url;
        const char* default_url;
        const char* host;  // nullptr: never started
        int port;
    } cases[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765", "127.0.0.1", 8765},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765", "127.0.0.1", 8765},
        {"http://localhost:9000", "http://localhost:9000", "localhost", 9000},
        {"http://[::1]:8765", "http://[::1]:8765", "::1", 8765},
        {"http://127.0.0.1:8766", "http://127.0.0.1:8765", nullptr, 0},
        {"https://receipts.example.ru", "http://127.0.0.1:8765", nullptr, 0},
        {"https://receipts.example.ru", "https://receipts.example.ru", nullptr, 0},
        {"http://192.168.1.5:8765", "http://192.168.1.5:8765", nullptr, 0},
        {"https://127.0.0.1:8765", "https://127.0.0.1:8765", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto endpoint = app::local_endpoint(c.url, c.default_url);
        ASSERT_EQ(endpoint.has_value(), c.host != nullptr) << c.url << " / " << c.default_url;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
    }
}

void write_letter(const fs::path& file, const std::string& to) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        << "Date: x\r\nFrom: kalvido-server@localhost\r\nTo: " << to << "\r\nSubject: s\r\n\r\n"
        << "To: someone.else@example.ru\r\n";
}

TEST(NewestLetter, NewestByTheTimeInItsNameForThatAddressOnly) {
    TempDir data;
    const fs::path outbox = data.path() / "outbox";
    EXPECT_FALSE(app::newest_letter(outbox, "anna@example.ru")) << "no outbox yet";
    write_letter(outbox / "1797000000100-5.eml", "anna@example.ru");
    write_letter(outbox / "1797000000300-1.eml", "Anna@Example.ru");
    write_letter(outbox / "1797000000900-2.eml", "boris@example.ru");
    write_letter(outbox / "1797000000950-3.txt", "anna@example.ru");
    write_letter(outbox / "notes-1.eml", "anna@example.ru");
    write_letter(outbox / "99999999999999-1.eml.part", "anna@example.ru");
    EXPECT_EQ(app::newest_letter(outbox, " anna@example.ru "), outbox / "1797000000300-1.eml");
    EXPECT_EQ(app::newest_letter(outbox, "boris@example.ru"), outbox / "1797000000900-2.eml");
    // Letters older than the request are not its letter.
    const std::chrono::system_clock::time_point asked{std::chrono::milliseconds(1797000000200)};
    EXPECT_EQ(app::newest_letter(outbox, "anna@example.ru", asked), outbox / "1797000000300-1.eml");
    EXPECT_FALSE(app::newest_letter(outbox, "anna@example.ru", asked + 101ms));
    EXPECT_EQ(app::newest_letter(outbox, "anna@example.ru", asked + 100ms),
              outbox / "1797000000300-1.eml");
    // The address in the body is not the recipient.
    EXPECT_FALSE(app::newest_letter(outbox, "someone.else@example.ru"));
}

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

class OnDemand : public ::testing::Test {
protected:
    app::LocalServiceOptions options() const {
        app::LocalServiceOptions options;
        options.program = KALVIDO_FAKE_LOCAL_SERVICE;
        options.data_dir = data.path() / "kalvido-server";
        return options;
    }

    TempDir data;
    const int port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const app::Endpoint endpoint{"127.0.0.1", port};
};

TEST_F(OnDemand, NothingAnswersStartsOnceAndStopsAtExit) {
    ASSERT_FALSE(app::answers(endpoint, 300ms));
    auto service = app::LocalService::start_if_needed(url, url, options());
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->ready_gate()->wait());
    EXPECT_TRUE(service->ready_gate()->is_ready());
    EXPECT_TRUE(app::answers(endpoint, 1s));
    EXPECT_EQ(service->outbox(), data.path() / "kalvido-server" / "outbox");
    // Now something answers: a second program leaves it alone.
    EXPECT_EQ(app::LocalService::start_if_needed(url, url, options()), nullptr);
    EXPECT_EQ(line_count(data.path() / "kalvido-server" / "starts.txt"), 1u);

    service->stop();
    EXPECT_FALSE(app::answers(endpoint, 300ms));
    EXPECT_EQ(line_count(data.path() / "kalvido-server" / "stops.txt"), 1u);
    service.reset();
    EXPECT_EQ(line_count(data.path() / "kalvido-server" / "stops.txt"), 1u);
}

TEST_F(OnDemand, AnotherAddressOrSwitchedOffNeverStartsOne) {
    const std::string other = "http://127.0.0.1:" + std::to_string(free_port());
    EXPECT_EQ(app::LocalService::start_if_needed(other, url, options()), nullptr);
    EXPECT_EQ(app::LocalService::start_if_needed("https://receipts.example.ru", url, options()),
              nullptr);
    app::LocalServiceOptions off = options();
    off.enabled = false;
    EXPECT_EQ(app::LocalService::start_if_needed(url, url, off), nullptr);
    app::LocalServiceOptions missing = options();
    missing.program = data.path() / "no-such-program";
    EXPECT_EQ(app::LocalService::start_if_needed(url, url, missing), nullptr);
    EXPECT_FALSE(fs::exists(data.path() / "kalvido-server" / "starts.txt"));
    EXPECT_FALSE(app::answers(endpoint, 300ms));
}

TEST_F(OnDemand, AServiceThatNeverAnswersHoldsCallsOnlyForItsStartUpTime) {
    app::LocalServiceOptions silent = options();
    silent.program = "/bin/sleep";  // starts, never listens (and ends on its odd arguments)
    silent.ready_timeout = 300ms;
    auto service = app::LocalService::start_if_needed(url, url, silent);
    ASSERT_NE(service, nullptr);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->ready_gate()->wait());
    EXPECT_FALSE(service->ready_gate()->is_ready());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

class AppWithLocalService : public AppTest {
protected:
    app::App& start_local() {
        return start([this](app::AppOptions& options) {
            options.default_server_url = url;
            options.local_service.enabled = true;
            options.local_service.program = KALVIDO_FAKE_LOCAL_SERVICE;
            options.local_service.data_dir = data.path();
        });
    }

    TempDir data;
    const int port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(AppWithLocalService, CodeStepLinksTheNewestLetterAndTheServiceEndsWithTheProgram) {
    std::vector<fs::path> opened;
    gui::set_file_opener([&](const fs::path& file) {
        opened.push_back(file);
        return true;
    });
    write_settings({{"server_url", ""}});
    start_local();
    ASSERT_NE(app->local_service(), nullptr);
    EXPECT_EQ(app->server_url(), url);

    click("register_button");
    type("email_field", "anna@example.ru");
    click("send_button");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    // The service writes its letter after the reply: the line follows once it is there.
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("letter_link")->isVisible(); }));
    EXPECT_EQ(text("letter_label"), "Письмо с кодом сохранено в файл:");
    const auto first = app::newest_letter(data.path() / "outbox", "anna@example.ru");
    ASSERT_TRUE(first);
    EXPECT_EQ(text("letter_link"), first->string());

    // Sent again: the link follows the newer letter.
    click("resend_button");
    ASSERT_TRUE(wait_until([&] { return text("letter_link") != first->string(); }));
    click("letter_link");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], app::newest_letter(data.path() / "outbox", "anna@example.ru"));
    EXPECT_NE(opened[0], *first);

    // A desktop that cannot open .eml files: the letter's text comes in a box instead.
    gui::set_file_opener([&](const fs::path& file) {
        opened.push_back(file);
        return false;
    });
    click("letter_link");
    const auto* box = wait_for_box("Письмо с кодом");
    ASSERT_NE(box, nullptr);
    EXPECT_NE(box->text.find("Код: 123456"), std::string::npos) << box->text;
    EXPECT_EQ(box->text.find("Subject:"), std::string::npos) << "the body only";

    stop_app();
    gui::set_file_opener({});
    EXPECT_FALSE(app::answers({"127.0.0.1", port}, 300ms));
    EXPECT_EQ(line_count(data.path() / "starts.txt"), 1u);
}

TEST_F(AppWithLocalService, CompleteSettingsShowTheStatusAtOnceAndWatchOnceTheServiceAnswers) {
    write_settings({{"email", "anna@example.ru"},
                    {"password", "secret1"},
                    {"scan_folder", scans.path().string()},
                    {"server_url", ""}});
    start_local();
    ASSERT_NE(app->local_service(), nullptr);
    EXPECT_EQ(screen(), "status");
    ASSERT_TRUE(wait_until([&] {
        return badge_text().find("Слежу за папкой") != std::string::npos;
    })) << badge_text()
        << "\n"
        << log_text();
    EXPECT_TRUE(app->watcher().is_running());
}

TEST_F(AppWithLocalService, AnotherAddressStartsNothingAndShowsNoLetter) {
    write_settings(config::Settings::object());  // the fake service's address
    start_local();
    EXPECT_EQ(app->local_service(), nullptr);
    click("register_button");
    type("email_field", "anna@example.ru");
    click("send_button");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    EXPECT_FALSE(find<QWidget>("letter_link")->isVisible());
    EXPECT_FALSE(fs::exists(data.path() / "starts.txt"));
}

}  // namespace
}  // namespace kalvido::testing
