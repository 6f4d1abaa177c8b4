// A stand-in for kalvido-server that the program may start on demand in the interface tests:
// the same command line, the same outbox letters, and a record of its starts and stops.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

void append_line(const fs::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << '\n';
}

// A code letter as the real service writes it: "<milliseconds>-<n>.eml" in DATA_DIR/outbox.
void write_letter(const fs::path& outbox, const std::string& to) {
    static std::atomic<int> serial{0};
    fs::create_directories(outbox);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::ofstream(outbox / (std::to_string(stamp) + "-" + std::to_string(++serial) + ".eml"),
                  std::ios::binary)
        << "From: kalvido-server@localhost\r\nTo: " << to
        << "\r\nSubject: code\r\n\r\nКод: 123456\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data_dir;
    std::string listen = "127.0.0.1";
    int port = 8765;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--data-dir") data_dir = argv[i + 1];
        if (flag == "--listen") listen = argv[i + 1];
        if (flag == "--port") port = std::stoi(argv[i + 1]);
    }
    if (data_dir.empty()) return 2;
    fs::create_directories(data_dir);

    // SIGTERM is taken by a thread of its own, which stops the server from outside a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server server;
    const auto letter = [&](const httplib::Request& request, httplib::Response& response) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        // Like the real service's mail queue: the letter is written after the reply.
        std::thread([outbox = data_dir / "outbox", to = body.value("email", std::string())] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            write_letter(outbox, to);
        }).detach();
        response.set_content("{}", "application/json");
    };
    server.Post("/v1/register/start", letter);
    server.Post("/v1/password/reset/start", letter);
    server.Post("/v1/login", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"token":"tok-local"})", "application/json");
    });
    server.Post("/v1/process", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"rows":[],"unparsed_blocks":0})", "application/json");
    });
    server.Post(R"(/v1/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    if (!server.bind_to_port(listen, port)) return 1;
    append_line(data_dir / "starts.txt", std::to_string(port));

    std::thread stopper([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });
    server.listen_after_bind();
    append_line(data_dir / "stops.txt", std::to_string(port));
    stopper.join();
    return 0;
}
