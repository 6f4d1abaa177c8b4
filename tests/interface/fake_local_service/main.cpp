// A stand-in for kalvido-server that the program starts in the interface tests: the same
// command line, the same outbox letters, the same instance file and health proof (another free
// port when its own is taken), and a record of its starts and stops.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <nlohmann/json.hpp>

#include "common/instance.h"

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

std::string proof(const std::string& key, const std::string& challenge, int port) {
    return QMessageAuthenticationCode::hash(
               QByteArray::fromStdString(kalvido::common::instance_proof_text(challenge, port)),
               QByteArray::fromStdString(key), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Owner-only, renamed into place, as the real service writes it.
void write_instance(const fs::path& data_dir, int port, const std::string& key) {
    const fs::path fresh = data_dir / "instance.json.new";
    {
        std::ofstream(fresh) << nlohmann::json{
            {"port", port},
            {"pid", ::getpid()},
            {"key", key}}.dump();
    }
    ::chmod(fresh.c_str(), 0600);
    fs::rename(fresh, data_dir / kalvido::common::INSTANCE_FILE_NAME);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data_dir;
    std::string listen = "127.0.0.1";
    int port = 8765;
    bool fallback = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--data-dir") data_dir = argv[i + 1];
        if (flag == "--listen") listen = argv[i + 1];
        if (flag == "--port") port = std::stoi(argv[i + 1]);
        if (flag == "--port-fallback") fallback = std::string(argv[i + 1]) == "yes";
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
    std::atomic<bool> stopping{false};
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
    // A scan whose bytes are a JSON array gets those rows; one that begins with "slow" is
    // answered only after a minute (a long recognition). Every upload is noted.
    server.Post("/v1/process", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string file =
            request.has_file("file") ? request.get_file_value("file").content : std::string();
        append_line(data_dir / "uploads.txt", request.get_file_value("file").filename);
        for (int i = 0; file.rfind("slow", 0) == 0 && i < 1200 && !stopping.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto rows = nlohmann::json::parse(file, nullptr, false);
        if (!rows.is_array()) rows = nlohmann::json::array();
        response.set_content(nlohmann::json{{"rows", rows}, {"unparsed_blocks", 0}}.dump(),
                             "application/json");
    });
    server.Post(R"(/v1/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    const std::string key = "fake-instance-key-" + std::to_string(::getpid()) + "-0123456789abcdef";
    server.Get("/v1/health", [&](const httplib::Request& request, httplib::Response& response) {
        nlohmann::json body{{"status", "ok"}};
        if (request.has_param("challenge"))
            body["proof"] = proof(key, request.get_param_value("challenge"), port);
        response.set_content(body.dump(), "application/json");
    });
    // As the real service: no SO_REUSEPORT, so a port that anything holds is refused.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server.bind_to_port(listen, port)) {
        if (!fallback) return 1;
        port = server.bind_to_any_port(listen);
        if (port <= 0) return 1;
    }
    write_instance(data_dir, port, key);
    append_line(data_dir / "starts.txt", std::to_string(port));

    std::thread stopper([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        stopping.store(true);
        server.stop();
    });
    server.listen_after_bind();
    fs::remove(data_dir / kalvido::common::INSTANCE_FILE_NAME);
    append_line(data_dir / "stops.txt", std::to_string(port));
    stopper.join();
    return 0;
}
