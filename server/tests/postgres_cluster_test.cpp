// The throw-away PostgreSQL cluster the store tests run against.
#include <gtest/gtest.h>

#include "postgres_cluster.h"

namespace kalvido::server::testing {
namespace {

// The macro skips or fails the test before any use of `cluster` when none runs.
TEST(PostgresClusterTest, AnswersOnItsOwnSocketAndGivesEachCallerItsOwnDatabase) {
    KALVIDO_POSTGRES_OR_SKIP(cluster);
    EXPECT_TRUE(std::filesystem::exists(cluster->folder() / "socket"));
    // The URI must name the socket inside the cluster's own folder, so the test talks to this
    // cluster and no other server.
    EXPECT_NE(cluster->uri().find("host=" + (cluster->folder() / "socket").string()),
              std::string::npos);
    // Each call takes the next number from the cluster's counter, so two calls in one process must
    // give different names and URIs.
    const std::string first = cluster->new_database();
    const std::string second = cluster->new_database();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("postgresql://", 0), 0u);
}

}  // namespace
}  // namespace kalvido::server::testing
