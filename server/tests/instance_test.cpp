// The health route and the instance file: the real kalvido-server started as a child process
// beside a foreign listener on its port, and the route's answers in-process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "http/health.h"
#include "server_fixture.h"

namespace kalvido::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started kalvido-server; SIGTERM and a bounded wait at destruction.
class ServerProcess {
public:
    // In the child, argv is built from copies of the arguments so the char pointers stay valid
    // until execv. The list ends with nullptr. If exec fails, _exit(127) ends the child without
    // running the parent's exit handlers. The parent keeps the child's pid.
    explicit ServerProcess(const std::vector<std::string>& args) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            std::string program = KALVIDO_SERVER_PROGRAM;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (auto& arg : copy) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // Destruction stops the child, so a failed assertion never leaves a server running.
    ~ServerProcess() { stop(); }
    // The exit status once it ended within `limit`; nullopt while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        // Polling every 20 ms with WNOHANG; once the child is reaped, pid_ becomes -1 so later
        // calls do nothing.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A normal exit gives its exit code. Death by a signal gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        // The child was already reaped or never started.
        return std::nullopt;
    }
    std::optional<int> stop() {
        // Nothing to stop when the child was already reaped or never started.
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        // SIGTERM is given 10 s to work. If the child still runs, SIGKILL follows with 5 s more.
        // The status returned is the one after SIGTERM, so a child that had to be killed gives
        // nullopt.
        auto status = wait_exit(10s);
        if (!status && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
        return status;
    }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Polling every 20 ms until the file exists and holds a JSON object, so a file still being written
// is read again rather than failing. Returns nullopt once `limit` has passed.
std::optional<nlohmann::json> read_instance(const fs::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code missing;
        if (fs::exists(file, missing)) {
            const auto value = nlohmann::json::parse(common::read_all(file), nullptr, false);
            if (value.is_object()) return value;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(InstanceFile, ATakenPortMovesTheServiceAndItsFileProvesIt) {
    TempFolder data;
    // Anything else holding the port: a listener the service must neither share nor use.
    httplib::Server foreign;
    // The foreign listener answers the health route with a made-up proof, so a client that trusted
    // any reply there would be fooled.
    foreign.Get("/v1/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"status":"ok","proof":"00"})", "application/json");
    });
    const int taken = foreign.bind_to_any_port("127.0.0.1");
    std::thread foreign_thread([&] { foreign.listen_after_bind(); });

    // A port someone chose is not given up: the start fails.
    ServerProcess insisting({"--data-dir", (data.path() / "a").string(), "--port",
                             std::to_string(taken), "--workers", "1"});
    EXPECT_EQ(insisting.wait_exit(10s), 1);
    EXPECT_FALSE(fs::exists(data.path() / "a" / "instance.json"));

    ServerProcess server({"--data-dir", data.path().string(), "--port", std::to_string(taken),
                          "--port-fallback", "yes", "--workers", "1"});
    const fs::path file = data.path() / "instance.json";
    // With fallback, the file is expected within 15 s. It names the other port, the child's pid
    // and a 64-character key.
    const auto instance = read_instance(file, 15s);
    ASSERT_TRUE(instance);
    const int port = instance->value("port", 0);
    EXPECT_NE(port, taken);
    EXPECT_GT(port, 0);
    EXPECT_EQ(instance->value("pid", 0), server.pid());
    const std::string key = instance->value("key", std::string());
    EXPECT_EQ(key.size(), 64u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the service's own user may read the key";

    httplib::Client client("127.0.0.1", port);
    // The challenge is 32 lowercase hex characters.
    const std::string challenge = "0123456789abcdef0123456789abcdef";
    const auto proven = client.Get("/v1/health?challenge=" + challenge);
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->status, 200);
    const auto body = nlohmann::json::parse(proven->body);
    EXPECT_EQ(body.value("status", ""), "ok");
    EXPECT_EQ(body.value("proof", ""), instance_proof(key, challenge, port));
    // The proof depends on the port, so the same key and challenge give a different proof for the
    // taken port.
    EXPECT_NE(body.value("proof", ""), instance_proof(key, challenge, taken))
        << "the proof names the port that was asked";

    // SIGTERM gives exit code 0 and the file is removed.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(fs::exists(file)) << "a clean exit removes the file";
    foreign.stop();
    foreign_thread.join();
}

TEST(HealthRoute, StatusWithoutChallengeAndRefusals) {
    RunningService service;
    // The in-process service has no key, so no answer carries a proof.
    httplib::Client client("127.0.0.1", service.port());
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/v1/health", 200},
        {"/v1/health?challenge=ABCD", 400},
        {"/v1/health?challenge=abc", 400},
        {"/v1/health?challenge=zz", 400},
    };
    for (const auto& c : cases) {
        const auto reply = client.Get(c.path);
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path;
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        EXPECT_FALSE(body.contains("proof")) << c.path << ": no key, no proof";
        if (c.status == 200) {
            EXPECT_EQ(body.value("status", ""), "ok");
        }
    }
    const auto posted = client.Post("/v1/health", "{}", "application/json");
    ASSERT_TRUE(posted);
    // The health route answers only GET, and the API routes answer only POST.
    EXPECT_EQ(posted->status, 405);
    EXPECT_EQ(client.Get("/v1/login")->status, 405) << "the other routes stay POST only";
}

}  // namespace
}  // namespace kalvido::server::testing
