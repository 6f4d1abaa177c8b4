// The account store on both engines: one table of tests, run against a SQLite file and
// against a PostgreSQL database. Two stores on one database play two nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/mail_queue.h"
#include "accounts/postgres_db.h"
#include "postgres_cluster.h"
#include "server_config.h"
#include "server_fixture.h"

namespace kalvido::server {
// Test names and failures name the engine.
void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::sqlite ? "SQLite" : "PostgreSQL");
}
}  // namespace kalvido::server

namespace kalvido::server::testing {
namespace {

const MailLimits MAIL;

class AccountStoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::sqlite) {
            url = "sqlite:" + (folder.path() / "accounts.sqlite3").string();
            return;
        }
        KALVIDO_POSTGRES_OR_SKIP(cluster);
        url = cluster->new_database();
    }

    AccountOptions options() {
        AccountOptions o;
        o.light_password_hashing = true;
        // Frozen unless a test moves it: the waits of the throttles stay where they are.
        o.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
        };
        return o;
    }
    // A node of the service: its own connection to the shared store.
    std::unique_ptr<AccountStore> node(AccountOptions o) {
        return std::make_unique<AccountStore>(url, folder.path() / "accounts.codekey",
                                              std::move(o));
    }
    std::unique_ptr<AccountStore> node() { return node(options()); }

    // Registers through `start` and confirms through `confirm` (two nodes, or one).
    static void register_account(AccountStore& start, AccountStore& confirm,
                                 const std::string& email, const std::string& password) {
        const Outcome code = start.start_registration(email, "10.0.0.1", MAIL);
        ASSERT_TRUE(code.ok()) << code.detail;
        ASSERT_EQ(code.value.size(), 6u);
        const Outcome done = confirm.confirm_registration(email, code.value, password, "10.0.0.1");
        ASSERT_TRUE(done.ok()) << done.detail;
    }
    std::int64_t stored_version() {
        auto db = open_database(url);
        Statement row(*db, "SELECT MAX(version) FROM schema_version");
        row.step();
        return row.integer(0);
    }

    TempFolder folder;
    std::string url;
    std::atomic<long long> seconds{1'800'000'000};
};

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountStoreTest,
                         ::testing::Values(Engine::sqlite, Engine::postgres), engine_name);

TEST_P(AccountStoreTest, RegisterSignInResetAndSignOutAcrossNodes) {
    auto a = node();
    auto b = node();
    register_account(*a, *b, "Anna@Example.org", "первый-пароль");
    // Known now: a second registration tells the owner by mail instead of giving a code.
    seconds += 120;
    const Outcome again = b->start_registration("anna@example.org", "10.0.0.2", MAIL);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(again.value.empty());

    const Outcome on_a = a->login("ANNA@example.org", "первый-пароль", "10.0.0.1");
    ASSERT_TRUE(on_a.ok()) << on_a.detail;
    const Outcome on_b = b->login("anna@example.org", "первый-пароль", "10.0.0.2");
    ASSERT_TRUE(on_b.ok());
    EXPECT_TRUE(b->account_for_token(on_a.value).has_value());
    EXPECT_EQ(a->account_for_token(on_b.value), b->account_for_token(on_a.value));
    EXPECT_EQ(b->login("anna@example.org", "не тот", "10.0.0.2").status, 401);

    // Signed out on one node, refused on the other; a second sign-out finds nothing.
    EXPECT_TRUE(b->logout(on_a.value));
    EXPECT_FALSE(a->account_for_token(on_a.value));
    EXPECT_FALSE(a->logout(on_a.value));

    // A reset through one node ends the sessions held on the other.
    const Outcome reset = a->start_reset("anna@example.org", "10.0.0.3", MAIL);
    ASSERT_EQ(reset.value.size(), 6u);
    ASSERT_TRUE(
        b->confirm_reset("anna@example.org", reset.value, "второй-пароль", "10.0.0.3").ok());
    EXPECT_FALSE(a->account_for_token(on_b.value));
    EXPECT_FALSE(b->account_for_token(on_b.value));
    EXPECT_EQ(a->login("anna@example.org", "первый-пароль", "10.0.0.1").status, 401);
    EXPECT_TRUE(a->login("anna@example.org", "второй-пароль", "10.0.0.1").ok());
    // The code is spent on every node.
    EXPECT_EQ(a->confirm_reset("anna@example.org", reset.value, "третий-пароль", "10.0.0.3").status,
              400);
    // Addresses that are none get the same answers as on one machine, whatever their bytes.
    EXPECT_EQ(a->login("\xff\xfe@x", "пароль-1", "10.0.0.1").status, 401);
    EXPECT_EQ(b->start_registration("нет адреса", "10.0.0.1", MAIL).status, 400);
}

TEST_P(AccountStoreTest, WrongPasswordsSpreadOverNodesMeetOneThrottle) {
    auto a = node();
    auto b = node();
    register_account(*a, *a, "boris@example.org", "верный-пароль");
    const int free = options().sign_in_by_pair.free_failures;
    for (int i = 0; i < free; ++i)
        EXPECT_EQ((i % 2 ? a : b)->login("boris@example.org", "неверный", "10.0.0.9").status, 401)
            << "try " << i;
    EXPECT_EQ(a->login("boris@example.org", "неверный", "10.0.0.9").status, 429);
    EXPECT_EQ(b->login("boris@example.org", "верный-пароль", "10.0.0.9").status, 429);
    // The wait is over on both nodes at once; a success clears the count for both.
    seconds += 2;
    EXPECT_TRUE(b->login("boris@example.org", "верный-пароль", "10.0.0.9").ok());
    EXPECT_EQ(a->login("boris@example.org", "неверный", "10.0.0.9").status, 401);
}

TEST_P(AccountStoreTest, CodeTriesAndMailCapsAreCountedOnceForAllNodes) {
    auto a = node();
    auto b = node();
    const Outcome code = a->start_registration("vera@example.org", "10.0.0.5", MAIL);
    ASSERT_EQ(code.value.size(), 6u);
    const std::string wrong = code.value == "000000" ? "111111" : "000000";
    const int tries = options().code_tries;
    for (int i = 0; i < tries; ++i)
        EXPECT_EQ((i % 2 ? a : b)
                      ->confirm_registration("vera@example.org", wrong, "пароль-вера", "10.0.0.6")
                      .status,
                  400);
    // Closed to the guesser on every node, still open to the holder of the letter.
    EXPECT_EQ(
        a->confirm_registration("vera@example.org", code.value, "пароль-вера", "10.0.0.6").detail,
        "Код неверен или устарел. Введите код из последнего письма или запросите новый.");
    EXPECT_TRUE(
        b->confirm_registration("vera@example.org", code.value, "пароль-вера", "10.0.0.5").ok());

    // Two letters an hour for this client, counted on whichever node sent them.
    const MailLimits two{2, 200};
    EXPECT_TRUE(a->start_registration("g1@example.org", "10.0.0.7", two).ok());
    EXPECT_TRUE(b->start_registration("g2@example.org", "10.0.0.7", two).ok());
    EXPECT_EQ(a->start_registration("g3@example.org", "10.0.0.7", two).status, 429);
    EXPECT_TRUE(b->start_registration("g3@example.org", "10.0.0.8", two).ok());
    // The resend interval of an address holds across nodes too.
    EXPECT_EQ(a->start_registration("g2@example.org", "10.0.0.8", two).status, 429);
    seconds += 3601;
    EXPECT_TRUE(a->start_registration("g4@example.org", "10.0.0.7", two).ok());
}

TEST_P(AccountStoreTest, EachLetterIsClaimedByOneNodeOnly) {
    auto a = node();
    auto b = node();
    constexpr int LETTERS = 40;
    for (int i = 0; i < LETTERS; ++i)
        a->queue_letter(
            {"n" + std::to_string(i) + "@example.org", "Тема", "Код: " + std::to_string(i)});
    EXPECT_EQ(b->letters_waiting(), LETTERS);

    std::vector<std::string> claimed[2];
    auto drain = [](AccountStore& store, std::vector<std::string>& out) {
        while (auto letter = store.claim_letter(MailQueue::LEASE)) {
            out.push_back(letter->message.to + "|" + letter->message.body);
            store.letter_done(letter->id);
        }
    };
    std::thread one(drain, std::ref(*a), std::ref(claimed[0]));
    std::thread two(drain, std::ref(*b), std::ref(claimed[1]));
    one.join();
    two.join();
    std::set<std::string> all(claimed[0].begin(), claimed[0].end());
    all.insert(claimed[1].begin(), claimed[1].end());
    EXPECT_EQ(claimed[0].size() + claimed[1].size(), static_cast<std::size_t>(LETTERS));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(LETTERS));
    EXPECT_TRUE(all.count("n7@example.org|Код: 7"));
    EXPECT_EQ(a->letters_waiting(), 0);

    // A letter held by a node that died goes to another once its lease is over.
    a->queue_letter({"late@example.org", "Тема", "Код: 9"});
    const auto held = a->claim_letter(std::chrono::seconds(300));
    ASSERT_TRUE(held);
    EXPECT_FALSE(b->claim_letter(std::chrono::seconds(300)));
    seconds += 301;
    const auto again = b->claim_letter(std::chrono::seconds(300));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message.to, "late@example.org");
}

TEST_P(AccountStoreTest, TwoNodesMailQueuesSendEachLetterOnce) {
    auto a = node();
    auto b = node();
    KeepingMailer mailer_a, mailer_b;
    {
        MailQueue queue_a(*a, mailer_a, nullptr, std::chrono::milliseconds(20));
        MailQueue queue_b(*b, mailer_b, nullptr, std::chrono::milliseconds(20));
        for (int i = 0; i < 30; ++i)
            (i % 2 ? queue_a : queue_b)
                .post({"m" + std::to_string(i) + "@example.org", "Тема", "Код"});
        queue_a.wait_idle();
        queue_b.wait_idle();
    }
    std::set<std::string> to;
    for (const auto* mailer : {&mailer_a, &mailer_b})
        for (const auto& m : mailer->messages()) EXPECT_TRUE(to.insert(m.to).second) << m.to;
    EXPECT_EQ(to.size(), 30u);
    EXPECT_EQ(a->letters_waiting(), 0);
}

TEST_P(AccountStoreTest, TwoStartersMigrateOnceAndBothWork) {
    std::unique_ptr<AccountStore> stores[2];
    std::string errors[2];
    std::thread starters[2];
    for (int i = 0; i < 2; ++i)
        starters[i] = std::thread([&, i] {
            try {
                stores[i] = node();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : starters) t.join();
    ASSERT_TRUE(stores[0] && stores[1]) << errors[0] << errors[1];
    EXPECT_EQ(stored_version(), AccountStore::schema_version());
    register_account(*stores[0], *stores[1], "dina@example.org", "пароль-дины");
    EXPECT_TRUE(stores[1]->login("dina@example.org", "пароль-дины", "10.0.0.1").ok());
    // A third node finds the work done.
    EXPECT_TRUE(node()->login("dina@example.org", "пароль-дины", "10.0.0.1").ok());
}

TEST_P(AccountStoreTest, AStoreOfANewerServerOrAnotherCodeKeyIsRefused) {
    node().reset();
    {
        auto db = open_database(url);
        Statement(*db, "UPDATE schema_version SET version = 99").step();
    }
    try {
        node();
        ADD_FAILURE() << "opened a store of a newer schema";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("newer than this kalvido-server"), std::string::npos)
            << e.what();
    }
    {
        auto db = open_database(url);
        Statement(*db, "UPDATE schema_version SET version = ?")
            .bind(1, std::int64_t{AccountStore::schema_version()})
            .step();
    }
    // A node without the shared code key could check no code the others sent: on a shared
    // store it must not start; a single machine's lost key only voids the pending codes.
    std::filesystem::remove(folder.path() / "accounts.codekey");
    if (GetParam() == Engine::postgres) {
        try {
            node();
            ADD_FAILURE() << "started without the code key of the other nodes";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("copy accounts.codekey"), std::string::npos)
                << e.what();
        }
    } else {
        EXPECT_NO_THROW(node());
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "accounts.codekey"));
    }
}

// A reset raced against sign-ins on another node: whatever the order, no session that
// began with the old password outlives the reset, on either node.
TEST_P(AccountStoreTest, ARacedResetEndsEveryOlderSessionOnEveryNode) {
    auto a = node();
    auto b = node();
    register_account(*a, *a, "egor@example.org", "старый-пароль");
    const std::string held = a->login("egor@example.org", "старый-пароль", "10.0.0.1").value;
    ASSERT_FALSE(held.empty());
    for (int round = 0; round < 6; ++round) {
        seconds += 120;  // past the resend interval
        const std::string old_password = round % 2 ? "новый-пароль" : "старый-пароль";
        const std::string new_password = round % 2 ? "старый-пароль" : "новый-пароль";
        const Outcome code = b->start_reset("egor@example.org", "10.0.0.2", MAIL);
        ASSERT_EQ(code.value.size(), 6u);
        std::vector<std::string> old_sessions;
        std::atomic<bool> reset_done{false};
        std::thread signing_in([&] {
            // Sign-ins with the old password until the reset is through, and one more.
            for (int i = 0; i < 200; ++i) {
                const bool last = reset_done.load();
                const Outcome out = a->login("egor@example.org", old_password, "10.0.0.1");
                if (out.ok()) old_sessions.push_back(out.value);
                if (last) break;
            }
        });
        const Outcome reset =
            b->confirm_reset("egor@example.org", code.value, new_password, "10.0.0.2");
        reset_done = true;
        signing_in.join();
        ASSERT_TRUE(reset.ok()) << reset.detail;
        old_sessions.push_back(held);
        for (const auto& token : old_sessions) {
            EXPECT_FALSE(a->account_for_token(token)) << "round " << round;
            EXPECT_FALSE(b->account_for_token(token)) << "round " << round;
        }
        // The old password tried after the reset went through counts as wrong, and may
        // have earned this address a pause; the new one is tried after it.
        seconds += 60;
        const Outcome fresh = a->login("egor@example.org", new_password, "10.0.0.1");
        ASSERT_TRUE(fresh.ok()) << fresh.detail << " (round " << round << ")";
        EXPECT_TRUE(b->account_for_token(fresh.value));
    }
}

TEST(AccountStoreSqlite, AFileMadeBeforeSchemaVersionsIsTakenOver) {
    TempFolder folder;
    const auto file = folder.path() / "accounts.sqlite3";
    AccountOptions light;
    light.light_password_hashing = true;
    {
        AccountStore store(file, light);
        const Outcome code = store.start_registration("fima@example.org", "10.0.0.1", MAIL);
        ASSERT_TRUE(
            store.confirm_registration("fima@example.org", code.value, "пароль-фимы", "10.0.0.1")
                .ok());
    }
    {
        // What the service wrote before: no versions, no letters, no key fingerprint.
        auto db = open_database("sqlite:" + file.string());
        db->exec("DROP TABLE schema_version; DROP TABLE letters; DROP TABLE store_keys;");
    }
    AccountStore store(file, light);
    EXPECT_TRUE(store.login("fima@example.org", "пароль-фимы", "10.0.0.1").ok());
    store.queue_letter({"fima@example.org", "Тема", "Текст"});
    EXPECT_EQ(store.letters_waiting(), 1);
}

TEST(AccountStorePostgres, ANodeReconnectsAfterItsConnectionIsCut) {
    KALVIDO_POSTGRES_OR_SKIP(cluster);
    const std::string url = cluster->new_database();
    TempFolder folder;
    AccountOptions light;
    light.light_password_hashing = true;
    AccountStore store(url, folder.path() / "accounts.codekey", light);
    {
        // A database that stops answering costs a request its time-out, never the node.
        auto db = open_database(url);
        Statement row(*db, "SHOW statement_timeout");
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.text(0), "20s");
    }
    const Outcome code = store.start_registration("gleb@example.org", "10.0.0.1", MAIL);
    ASSERT_TRUE(
        store.confirm_registration("gleb@example.org", code.value, "пароль-глеба", "10.0.0.1")
            .ok());
    {
        auto admin = open_database(url);
        Statement(*admin,
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                  "WHERE datname = current_database() AND pid <> pg_backend_pid()")
            .step();
    }
    // The request that meets the cut on either of the node's connections may fail (and is
    // answered 503, worth a retry); the next ones are served again.
    try {
        store.login("gleb@example.org", "пароль-глеба", "10.0.0.1");
    } catch (const StorageError&) {
    }
    store.answers();
    EXPECT_TRUE(store.answers());
    const Outcome again = store.login("gleb@example.org", "пароль-глеба", "10.0.0.1");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(store.account_for_token(again.value));
}

TEST(DatabaseUrl, PasswordsNeverReachTheLog) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://kalvido:s3cret@db.example.org:5432/kalvido",
         "postgresql://kalvido:***@db.example.org:5432/kalvido"},
        {"postgresql://kalvido:p@ss/w@rd@db/kalvido", "postgresql://kalvido:***@db/kalvido"},
        {"postgresql://db/kalvido?user=k&password=s3cret&sslmode=require",
         "postgresql://db/kalvido?user=k&password=***&sslmode=require"},
        {"postgres://kalvido@db/kalvido?password=s3cret",
         "postgres://kalvido@db/kalvido?password=***"},
        {"postgresql:///kalvido?host=/tmp/socket", "postgresql:///kalvido?host=/tmp/socket"},
        {"sqlite:/var/lib/kalvido/accounts.sqlite3", "sqlite:/var/lib/kalvido/accounts.sqlite3"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(masked_database_url(url), shown) << url;
    EXPECT_THROW(open_database("mysql://db/kalvido"), std::invalid_argument);
    EXPECT_THROW(open_database("sqlite:"), std::invalid_argument);
}

TEST(DatabaseUrl, TheOptionNamesTheStoreAndWhereItsCodeKeyLies) {
    TempFolder folder;
    const std::string data = folder.path().string();
    const ServerConfig plain = parse_config({"--data-dir", data});
    EXPECT_EQ(database_url(plain), "sqlite:" + data + "/accounts.sqlite3");
    EXPECT_EQ(code_key_file(plain), folder.path() / "accounts.codekey");

    const ServerConfig file =
        parse_config({"--data-dir", data, "--database", "sqlite:/srv/k/a.db"});
    EXPECT_EQ(code_key_file(file), std::filesystem::path("/srv/k/a.codekey"));

    // From the config file like any other setting; the key is the data folder's.
    {
        std::ofstream conf(folder.path() / "server.conf");
        conf << "database = postgresql://kalvido:secret@db.example.org/kalvido\n";
    }
    const ServerConfig shared = parse_config({"--data-dir", data});
    EXPECT_EQ(database_url(shared), "postgresql://kalvido:secret@db.example.org/kalvido");
    EXPECT_EQ(code_key_file(shared), folder.path() / "accounts.codekey");

    for (const char* bad : {"mysql://db/kalvido", "sqlite:", "/srv/accounts.sqlite3"})
        EXPECT_THROW(parse_config({"--data-dir", data, "--database", bad}), std::invalid_argument)
            << bad;
}

TEST(DatabaseUrl, PlaceholdersAreNumberedOutsideQuotes) {
    EXPECT_EQ(detail::numbered_placeholders("SELECT a FROM t WHERE b = ? AND c = '?' AND d > ?"),
              "SELECT a FROM t WHERE b = $1 AND c = '?' AND d > $2");
}

}  // namespace
}  // namespace kalvido::server::testing
