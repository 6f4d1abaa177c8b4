// A throw-away PostgreSQL cluster for tests, through tests/scripts/postgres_cluster.sh.
#include "postgres_cluster.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

namespace kalvido::server::testing {
namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Run {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the cluster script with `arguments` (already quoted).
Run run_script(const std::string& arguments) {
    Run run;
    const std::string command = quoted(KALVIDO_POSTGRES_CLUSTER_SCRIPT) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        run.output = "cannot run " + std::string(KALVIDO_POSTGRES_CLUSTER_SCRIPT);
        return run;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

// The last non-empty line: the URI the script prints after whatever its tools said.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string& reason() {
    static std::string text;
    return text;
}

}  // namespace

PostgresCluster::PostgresCluster(std::filesystem::path folder, std::string uri, bool owned)
    : folder_(std::move(folder)), uri_(std::move(uri)), owner_pid_(owned ? getpid() : 0) {}

std::unique_ptr<PostgresCluster> PostgresCluster::start(std::string& why_not) {
    std::random_device rd;
    // Right under the temporary folder: as root the cluster runs as another user, who must
    // be able to reach it.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kalvido-postgres-" + std::to_string(rd()) + std::to_string(rd()));
    // With our process id the script stops the cluster even when this program is killed.
    const Run run = run_script("start " + quoted(folder.string()) + " " + std::to_string(getpid()));
    if (run.status != 0) {
        why_not = run.output.empty() ? "the cluster script failed" : run.output;
        run_script("stop " + quoted(folder.string()));
        return nullptr;
    }
    return std::unique_ptr<PostgresCluster>(
        new PostgresCluster(folder, last_line(run.output), true));
}

PostgresCluster* PostgresCluster::shared() {
    static std::once_flag once;
    static std::unique_ptr<PostgresCluster> cluster;
    std::call_once(once, [] {
        const char* given = std::getenv("KALVIDO_POSTGRES_CLUSTER");
        if (!given || !*given) {
            cluster = start(reason());
            return;
        }
        std::ifstream uri_file(std::filesystem::path(given) / "uri");
        std::string uri;
        if (std::getline(uri_file, uri) && !uri.empty())
            cluster.reset(new PostgresCluster(given, uri, false));
        else
            reason() = std::string("no cluster runs in ") + given +
                       " (KALVIDO_POSTGRES_CLUSTER): " + read_all(std::string(given) + ".failed");
    });
    return cluster.get();
}

const std::string& PostgresCluster::unavailable_reason() {
    return reason();
}

bool PostgresCluster::required() {
    const char* value = std::getenv("KALVIDO_REQUIRE_POSTGRES");
    return value && std::string(value) == "1";
}

PostgresCluster::~PostgresCluster() {
    // A forked child leaving through exit() must not stop its parent's cluster.
    if (owner_pid_ != 0 && static_cast<int>(getpid()) == owner_pid_)
        run_script("stop " + quoted(folder_.string()));
}

std::string PostgresCluster::new_database() {
    // Test programs share one cluster under ctest: the process id keeps the names apart.
    const std::string name =
        "kalvido_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    const Run run = run_script("database " + quoted(folder_.string()) + " " + name);
    if (run.status != 0)
        throw std::runtime_error("cannot create database " + name + ": " + run.output);
    return last_line(run.output);
}

}  // namespace kalvido::server::testing
