// A throw-away PostgreSQL cluster for tests, started and stopped by
// tests/scripts/postgres_cluster.sh (the one way to start one, for programs and scripts alike).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace kalvido::server::testing {

class PostgresCluster {
public:
    // Starts a cluster in a fresh folder under the temporary folder; nothing and the reason
    // in `why_not` when it cannot start (no server installed, initdb refused, ...).
    static std::unique_ptr<PostgresCluster> start(std::string& why_not);
    // The cluster of this test program: the one named by KALVIDO_POSTGRES_CLUSTER (a folder
    // where the script started one, as ctest does once for every test), else one started at
    // the first call and stopped at exit; nullptr when there is none, with the reason in
    // unavailable_reason().
    static PostgresCluster* shared();
    static const std::string& unavailable_reason();
    // True when the environment says PostgreSQL must be there (KALVIDO_REQUIRE_POSTGRES=1,
    // as in CI), so that a cluster that fails to start fails the test instead of skipping it.
    static bool required();

    ~PostgresCluster();  // stops the cluster and removes its folder
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // The connection URI of the cluster's database "kalvido".
    const std::string& uri() const { return uri_; }
    // Creates an empty database of its own and returns its URI; throws std::runtime_error.
    std::string new_database();
    const std::filesystem::path& folder() const { return folder_; }

private:
    PostgresCluster(std::filesystem::path folder, std::string uri, bool owned);
    std::filesystem::path folder_;
    std::string uri_;
    int owner_pid_;  // 0 when the cluster belongs to someone else
    std::atomic<int> databases_{0};
};

}  // namespace kalvido::server::testing

// In a test body: skips the test (or fails it, when PostgreSQL is required) unless the shared
// cluster runs, and names the cluster `cluster`.
#define KALVIDO_POSTGRES_OR_SKIP(cluster)                                                  \
    auto* cluster = ::kalvido::server::testing::PostgresCluster::shared();                 \
    if (!cluster) {                                                                        \
        if (::kalvido::server::testing::PostgresCluster::required())                       \
            FAIL() << ::kalvido::server::testing::PostgresCluster::unavailable_reason();   \
        GTEST_SKIP() << "PostgreSQL cannot be started here: "                              \
                     << ::kalvido::server::testing::PostgresCluster::unavailable_reason(); \
    }
