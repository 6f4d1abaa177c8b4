// Throughput of the account store on one node: registrations (code, then confirmation),
// sign-ins and token checks, from several threads at once, on whichever store the URL names.
//
//   bench_server_accounts --database URL [--threads N] [--accounts N] [--light]
//
// Prints one line per operation: count, seconds, operations per second. Everything stays
// on this machine (a SQLite file, or a PostgreSQL cluster reached by URL).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"

namespace {

using kalvido::server::AccountOptions;
using kalvido::server::AccountStore;
using kalvido::server::MailLimits;
using kalvido::server::Outcome;
using Clock = std::chrono::steady_clock;

struct Settings {
    std::string database;
    int threads = 4;
    int accounts = 120;
    bool light = false;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--database")
            s.database = value();
        else if (arg == "--threads")
            s.threads = std::stoi(value());
        else if (arg == "--accounts")
            s.accounts = std::stoi(value());
        else if (arg == "--light")
            s.light = true;
        else
            throw std::invalid_argument("unknown argument " + arg);
    }
    if (s.database.empty()) throw std::invalid_argument("--database URL is required");
    if (s.threads < 1 || s.threads > 64 || s.accounts < s.threads || s.accounts > 100000)
        throw std::invalid_argument("--threads 1..64, --accounts from threads to 100000");
    return s;
}

// Runs `step(thread, i)` for i in [0, count) spread over the threads; seconds taken.
template <typename Step>
double timed(int threads, int count, Step step) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i; (i = next++) < count;)
                if (!step(t, i)) ++failures;
        });
    for (auto& th : pool) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0)
        throw std::runtime_error(std::to_string(failures.load()) + " operations failed");
    return seconds;
}

void report(const char* what, int count, double seconds) {
    std::printf("%-12s %6d in %7.2f s  %9.1f /s\n", what, count, seconds, count / seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings s = parse(argc, argv);
        const auto folder = std::filesystem::temp_directory_path() /
                            ("kalvido-bench-accounts-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        AccountOptions options;
        options.light_password_hashing = s.light;
        // Every thread is its own client address, so no share of the hashing queue is
        // exceeded; the caps would otherwise stop a burst of registrations.
        const MailLimits mail{1 << 30, 1 << 30};
        std::vector<std::string> tokens(static_cast<std::size_t>(s.accounts));
        {
            AccountStore store(s.database, folder / "accounts.codekey", options);
            const std::string run = std::to_string(std::random_device{}());
            auto email = [&](int i) {
                return "b" + run + "-" + std::to_string(i) + "@example.org";
            };
            auto client = [](int t) { return "10.1." + std::to_string(t) + ".1"; };
            report("register", s.accounts, timed(s.threads, s.accounts, [&](int t, int i) {
                       const Outcome code = store.start_registration(email(i), client(t), mail);
                       return code.ok() && store
                                               .confirm_registration(email(i), code.value,
                                                                     "пароль-для-замера", client(t))
                                               .ok();
                   }));
            report("sign-in", s.accounts, timed(s.threads, s.accounts, [&](int t, int i) {
                       const Outcome out = store.login(email(i), "пароль-для-замера", client(t));
                       tokens[static_cast<std::size_t>(i)] = out.value;
                       return out.ok();
                   }));
            const int checks = s.accounts * 20;
            report("token check", checks, timed(s.threads, checks, [&](int, int i) {
                       return store
                           .account_for_token(tokens[static_cast<std::size_t>(i) % tokens.size()])
                           .has_value();
                   }));
        }
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server_accounts: %s\n", e.what());
        return 1;
    }
    return 0;
}
