// The program's own local service: which addresses may have one, its code letters, its
// instance file and proof, and, with a stand-in started as a real child process, the code
// step's letter, a restart after a kill, a foreign listener on its port, and closing mid-batch.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <httplib.h>
#include <QAbstractButton>
#include <QTcpSocket>

#include "app_fixture.h"
#include "interface/local_service.h"
#include "support/test_support.h"

namespace kalvido::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True when something accepts a connection on the loopback port within `timeout`.
bool accepts_connections(int port, std::chrono::milliseconds timeout) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    // Only IPv4 loopback is tried, and waitForConnected returns false on a refused connection or
    // on timeout.
    return socket.waitForConnected(static_cast<int>(timeout.count()));
}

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
        // From the cases: only loopback http addresses that match the default address, ignoring a
        // trailing slash, yield an endpoint, with the brackets stripped from "[::1]". A different
        // port, https, or a LAN address yields nothing, even when it equals the default.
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
    // The cases show that only names made of a leading number, a dash and ".eml" count; .txt,
    // .eml.part and "notes-1" are skipped. Recipients compare ignoring case and surrounding
    // spaces, and the largest leading number wins.
    EXPECT_EQ(app::newest_letter(outbox, " anna@example.ru "), outbox / "1797000000300-1.eml");
    EXPECT_EQ(app::newest_letter(outbox, "boris@example.ru"), outbox / "1797000000900-2.eml");
    // Letters older than the request are not its letter.
    const std::chrono::system_clock::time_point asked{std::chrono::milliseconds(1797000000200)};
    EXPECT_EQ(app::newest_letter(outbox, "anna@example.ru", asked), outbox / "1797000000300-1.eml");
    // asked is 1797000000200 ms and the matching letter is numbered 1797000000300, 100 ms later.
    // So +100 ms still finds it and +101 ms does not, which makes the bound inclusive.
    EXPECT_FALSE(app::newest_letter(outbox, "anna@example.ru", asked + 101ms));
    EXPECT_EQ(app::newest_letter(outbox, "anna@example.ru", asked + 100ms),
              outbox / "1797000000300-1.eml");
    // The address in the body is not the recipient.
    EXPECT_FALSE(app::newest_letter(outbox, "someone.else@example.ru"));
}

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    // A missing file makes the stream fail at once, so the count is 0.
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

TEST(InstanceProof, IsTheStandardHmacOfThePortAndChallenge) {
    // Computed with Python's hmac module: hmac.new(b"k" * 64,
    // b"kalvido-instance:8765:00ff", hashlib.sha256).hexdigest()
    EXPECT_EQ(app::expected_proof(std::string(64, 'k'), "00ff", 8765),
              "9d2da41253d331dedf4f6c59bb466245c391822155cf777c73a3115f68b56d55");
}

TEST(ReadInstance, OnlyAWholeFileCounts) {
    TempDir data;
    const std::string key(64, 'a');
    const struct {
        const char* text;  // nullptr: no file
        bool valid;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"{\"port\":8765,\"pid\":12,\"key\"", false},
        {"{\"port\":0,\"pid\":12,\"key\":\"KEY\"}", false},
        {"{\"port\":\"8765\",\"pid\":12,\"key\":\"KEY\"}", false},
        {"{\"port\":8765,\"pid\":12,\"key\":\"short\"}", false},
        {"{\"port\":8765,\"key\":\"KEY\"}", false},
        {"{\"port\":8765,\"pid\":12,\"key\":\"KEY\"}", true},
    };
    for (const auto& c : cases) {
        // The file is removed before every case so nothing carries over, and the nullptr case
        // checks an absent file.
        fs::remove(data.path() / "instance.json");
        if (c.text) {
            std::string text = c.text;
            // The KEY placeholder is swapped for the 64-character key, keeping the JSON literals
            // short.
            if (const auto at = text.find("KEY"); at != std::string::npos) text.replace(at, 3, key);
            std::ofstream(data.path() / "instance.json", std::ios::binary) << text;
        }
        const auto instance = app::read_instance(data.path());
        // The cases show a truncated object, port 0, a port given as a string, a short key and a
        // missing pid are all rejected.
        ASSERT_EQ(instance.has_value(), c.valid) << (c.text ? c.text : "(none)");
        if (!instance) continue;
        EXPECT_EQ(instance->port, 8765);
        EXPECT_EQ(instance->pid, 12);
        EXPECT_EQ(instance->key, key);
    }
}

class AppWithLocalService : public AppTest {
protected:
    app::App& start_local() {
        return start([this](app::AppOptions& options) {
            options.default_server_url = url;
            options.local_service.enabled = true;
            options.local_service.program = KALVIDO_FAKE_LOCAL_SERVICE;
            options.local_service.data_dir = data.path();
            // A 200 ms check interval and a 1500 ms timeout let tests notice an outage and a
            // recovery within seconds.
            options.local_service.check_interval = 200ms;
            options.local_service.check_timeout = 1500ms;
        });
    }

    // Complete settings without an address: watching through our own service.
    void start_watching() {
        write_settings({{"email", "anna@example.ru"},
                        {"password", "secret1"},
                        {"scan_folder", scans.path().string()},
                        {"server_url", ""}});
        start_local();
        ASSERT_TRUE(wait_until([&] {
            return badge_text().find("Слежу за папкой") != std::string::npos;
        })) << log_text();
    }

    TempDir data;
    const int port = free_port();
    // url is declared after port, so port is already chosen when url is built.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(AppWithLocalService, CodeStepLinksTheNewestLetterAndTheServiceEndsWithTheProgram) {
    std::vector<fs::path> opened;
    // The opener records paths instead of launching anything; returning true reports a successful
    // open.
    gui::set_file_opener([&](const fs::path& file) {
        opened.push_back(file);
        return true;
    });
    write_settings({{"server_url", ""}});
    start_local();
    ASSERT_NE(app->service_supervisor(), nullptr);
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
    // The wait ends once the link shows a path other than the first letter's.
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
    EXPECT_FALSE(accepts_connections(port, 300ms));
    // Nothing listens after shutdown, and starts.txt has one line, so the service program was
    // started exactly once.
    EXPECT_EQ(line_count(data.path() / "starts.txt"), 1u);
}

TEST_F(AppWithLocalService, CompleteSettingsShowTheStatusAtOnceAndWatchOnceTheServiceAnswers) {
    write_settings({{"email", "anna@example.ru"},
                    {"password", "secret1"},
                    {"scan_folder", scans.path().string()},
                    {"server_url", ""}});
    start_local();
    ASSERT_NE(app->service_supervisor(), nullptr);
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
    // With a non-local address no supervisor exists, no letter link appears and the service never
    // starts.
    EXPECT_EQ(app->service_supervisor(), nullptr);
    click("register_button");
    type("email_field", "anna@example.ru");
    click("send_button");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    EXPECT_FALSE(find<QWidget>("letter_link")->isVisible());
    EXPECT_FALSE(fs::exists(data.path() / "starts.txt"));
}

TEST_F(AppWithLocalService, AKilledOrHungServiceIsRestartedAndTheNextScanRecorded) {
    ASSERT_NO_FATAL_FAILURE(start_watching());
    const long long first = app->service_supervisor()->own_pid();
    ASSERT_GT(first, 0);

    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return badge_text() == "  ●  Сервис недоступен  "; }))
        << badge_text();
    // Another service process, proven, and watching again.
    const auto replaced = [&](long long before) {
        const long long now = app->service_supervisor()->own_pid();
        return now > 0 && now != before &&
               badge_text().find("Слежу за папкой") != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return replaced(first); }, 20s)) << badge_text() << "\n"
                                                                  << log_text();
    // starts.txt gains one line per start, so 2 means exactly one restart.
    EXPECT_EQ(line_count(data.path() / "starts.txt"), 2u);

    // The next scan goes to the new service and becomes a row.
    const nlohmann::json rows = nlohmann::json::array({{{"date", "14.12.2026"},
                                                        {"fd", "48213"},
                                                        {"fn", "7380440700123456"},
                                                        {"total_sum", "1520.50"}}});
    std::ofstream(scans.path() / "лист.tmp", std::ios::binary) << rows.dump();
    // The file is written under a .tmp name and then renamed, so the watcher only ever sees a
    // complete .pdf.
    fs::rename(scans.path() / "лист.tmp", scans.path() / "лист.pdf");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(scans.path() / "Обработано" / "лист.pdf"); }, 20s))
        << log_text();
    std::ifstream csv(program.path() / "Чеки.csv", std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(csv)), {});
    EXPECT_NE(table.find("48213"), std::string::npos) << table;
    // One line for the outage and one for its end, whatever the number of tries.
    const std::string log = log_text();
    EXPECT_NE(log.find("Сервис распознавания не отвечает"), std::string::npos) << log;
    EXPECT_NE(log.find("Сервис распознавания снова работает"), std::string::npos) << log;

    // A service that hangs rather than dies is given up after its missed checks and replaced,
    // after a longer pause than the first.
    const long long second = app->service_supervisor()->own_pid();
    ::kill(static_cast<pid_t>(second), SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return replaced(second); }, 30s)) << badge_text() << "\n"
                                                                   << log_text();
    EXPECT_EQ(line_count(data.path() / "starts.txt"), 3u);
}

TEST_F(AppWithLocalService, AForeignListenerOnTheUsualPortIsNeverUsed) {
    // Anything else holding the usual port answers everything, even the health route.
    httplib::Server foreign;
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    // The listener answers every GET and POST with an ok body carrying token and proof fields, and
    // records each requested path.
    const auto note = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.push_back(request.path);
        response.set_content(R"({"status":"ok","token":"stolen","proof":"00"})",
                             "application/json");
    };
    foreign.Get(R"(/.*)", note);
    foreign.Post(R"(/.*)", note);
    foreign.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", port));
    // listen_after_bind blocks, so it runs on its own thread, which is joined after stop.
    std::thread serving([&] { foreign.listen_after_bind(); });
    // An instance file left behind names it, with a key it cannot know.
    fs::create_directories(data.path());
    // The leftover instance file names the foreign port with pid 1 and a key of 64 'b' characters,
    // so the listener cannot produce a matching proof.
    std::ofstream(data.path() / "instance.json")
        << nlohmann::json{{"port", port}, {"pid", 1}, {"key", std::string(64, 'b')}}.dump();

    ASSERT_NO_FATAL_FAILURE(start_watching());
    EXPECT_NE(app->current_url(), url) << "our own service moved to another port";
    EXPECT_EQ(line_count(data.path() / "starts.txt"), 1u);
    stop_app();
    foreign.stop();
    serving.join();
    // Only health requests may reach the foreign listener; any other path means a request was sent
    // to it.
    for (const std::string& path : seen) EXPECT_EQ(path, "/v1/health") << "sent to a stranger";
}

TEST_F(AppWithLocalService, ClosingMidBatchLeavesEveryScanInPlace) {
    ASSERT_NO_FATAL_FAILURE(start_watching());
    // The service takes its time over every scan: the window closes during the first upload.
    const std::vector<std::string> names = {"лист 1.pdf", "лист 2.pdf", "лист 3.pdf"};
    for (const auto& name : names) std::ofstream(scans.path() / name) << "slow scan " << name;
    // The wait ends once the service has logged the first upload, so the close below happens
    // mid-batch.
    ASSERT_TRUE(wait_until([&] { return line_count(data.path() / "uploads.txt") >= 1; }, 20s));

    const auto closing = std::chrono::steady_clock::now();
    app->close_down();
    // close_down has to return within 8 s even with an upload still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 8s) << "the window waits a bounded time";
    EXPECT_EQ(line_count(data.path() / "stops.txt"), 1u) << "the service is stopped after";
    stop_app();
    // The pause gives any late work time to run before the files are checked.
    settle(500ms);
    // Every scan is still in the scan folder, and neither result folder was created.
    for (const auto& name : names) EXPECT_TRUE(fs::exists(scans.path() / name)) << name;
    EXPECT_FALSE(fs::exists(scans.path() / "Не удалось"));
    EXPECT_FALSE(fs::exists(scans.path() / "Обработано"));
    EXPECT_EQ(line_count(data.path() / "uploads.txt"), 1u) << "no scan after the first";
}

}  // namespace
}  // namespace kalvido::testing
