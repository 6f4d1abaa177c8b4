// The real credential store through qtkeychain: a round trip through the Secret Service when
// one is reachable, and the bounded behaviour when there is no Qt application or no answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "credentials/credential_store.h"
#include "settings/config.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a shell command and gives its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // pclose gives the shell's wait status. Any non-zero status makes the result nullopt,
    // including a command killed by timeout. The tests compare a removed entry's lookup with
    // nullopt, so they rely on secret-tool failing when it finds nothing.
    const int status = ::pclose(pipe);
    if (status != 0) return std::nullopt;
    return output;
}

// A random suffix keeps this run's entries and probes apart from any others in the same keyring.
// Two values collide only by chance.
std::string unique_user() {
    std::random_device random;
    return "kalvido-test-" + std::to_string(random()) + "@example.invalid";
}

// Looks the entry up with secret-tool, a Secret Service client we did not write.
std::optional<std::string> lookup_with_secret_tool(const std::string& user) {
    // Single quotes keep the shell from reading the user as words, which holds because unique_user
    // yields no quote character. The round-trip test expects SystemCredentialStore to tag its
    // entries with exactly these two attributes.
    return run("timeout 20 secret-tool lookup user '" + user + "' server Kalvido 2>/dev/null");
}

// Whether a Secret Service answers at all, asked without our code.
std::optional<std::string> why_no_secret_service() {
    // Without a session bus address neither secret-tool nor qtkeychain can reach a Secret Service,
    // so the tests skip instead of failing.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        return "no D-Bus session (DBUS_SESSION_BUS_ADDRESS unset)";
    }
    if (!run("command -v secret-tool >/dev/null")) return "secret-tool is not installed";
    // Only a real store proves a service answers and accepts items; a bus alone does not. A fresh
    // probe name avoids touching existing entries.
    const std::string probe = unique_user();
    if (!run("printf probe | timeout 20 secret-tool store --label=kalvido-probe kalvido-probe '" +
             probe + "' 2>/dev/null")) {
        return "secret-tool could not store an item: no Secret Service reachable";
    }
    // The probe item is cleared again; the result is ignored because the store already succeeded.
    run("timeout 20 secret-tool clear kalvido-probe '" + probe + "' 2>/dev/null");
    return std::nullopt;
}

// QCoreApplication keeps argc by reference and uses argv. Declaring them before app constructs
// them first and destroys them after it. The name is a writable array because argv holds non-const
// pointers.
struct QtApplication {
    int argc = 1;
    char name[16] = "test_settings";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Each QtApplication is destroyed when its test ends, so none may exist here. The store must then
// fail write, read and remove at once, with an error that names the cause.
TEST(SystemCredentialStore, WithoutQtApplicationIsUnavailableAtOnce) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    SystemCredentialStore store;
    EXPECT_FALSE(store.write("a@b", "pw"));
    EXPECT_NE(store.last_error().find("no Qt application"), std::string::npos);
    EXPECT_EQ(store.read("a@b"), std::nullopt);
    EXPECT_FALSE(store.remove("a@b"));
}

TEST(SystemCredentialStore, WritesReadsReplacesAndDeletesInTheSecretService) {
    if (const auto reason = why_no_secret_service()) GTEST_SKIP() << *reason;
    QtApplication qt;
    SystemCredentialStore store;
    const std::string user = unique_user();

    // A Cyrillic password, checked against secret-tool's own lookup, shows that UTF-8 survives
    // both the write and the read.
    ASSERT_TRUE(store.write(user, "first пароль")) << store.last_error();
    EXPECT_EQ(lookup_with_secret_tool(user), "first пароль");
    EXPECT_EQ(store.read(user), "first пароль") << store.last_error();

    // Writing the same user again must replace the value, not add a second entry, as both readers
    // confirm.
    ASSERT_TRUE(store.write(user, "second")) << store.last_error();
    EXPECT_EQ(store.read(user), "second");
    EXPECT_EQ(lookup_with_secret_tool(user), "second");
    // A user never written reads as nullopt with an empty last_error, so callers can tell an
    // absent entry from a failure.
    EXPECT_EQ(store.read("other-" + user), std::nullopt);
    EXPECT_EQ(store.last_error(), "") << "a missing entry is no failure";

    ASSERT_TRUE(store.remove(user)) << store.last_error();
    EXPECT_EQ(store.read(user), std::nullopt);
    EXPECT_EQ(lookup_with_secret_tool(user), std::nullopt);
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(store.remove(user)) << "removing a missing entry: " << store.last_error();
}

TEST(SystemCredentialStore, SettingsRoundTripKeepsThePasswordOutOfTheFile) {
    if (const auto reason = why_no_secret_service()) GTEST_SKIP() << *reason;
    QtApplication qt;
    kalvido::testing::TempDir temp;
    // Temporary home and base folders make config_path point at a scratch file, not the real
    // settings.
    set_home_dir(temp.path());
    set_base_dir(temp.path() / "program");
    set_credential_store(std::make_shared<SystemCredentialStore>());
    const std::string user = unique_user();

    Settings values = Settings::object();
    values["email"] = user;
    values["password"] = "secret-1";
    save(values);
    // The saved file is read raw. The password must not appear in it, yet load still returns it,
    // so the value came back from the store.
    std::ifstream in(config_path(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file.find("secret-1"), std::string::npos) << file;
    EXPECT_EQ(text_of(load(), "password"), "secret-1");

    // Saving without email and password is sign-out. The entry for the old user must disappear
    // from the keyring itself.
    values.erase("email");
    values.erase("password");
    save(values);
    EXPECT_EQ(lookup_with_secret_tool(user), std::nullopt) << "sign-out removes the entry";
    EXPECT_FALSE(load().contains("password"));

    // Resets the global store and folders so later tests see the defaults again.
    set_credential_store(nullptr);
    set_home_dir(std::nullopt);
    set_base_dir(std::nullopt);
}

// Started by NeverAnsweringStoreDoesNotHoldStartUp in a process of its own whose session bus
// accepts connections and never answers.
TEST(SystemCredentialStoreChild, DISABLED_NeverAnswering) {
    QtApplication qt;
    const auto timeout = std::chrono::milliseconds(500);
    // Every call of this store is bounded by 500 ms.
    SystemCredentialStore store(timeout);

    const auto start = Clock::now();
    EXPECT_FALSE(store.write("a@b", "pw"));
    EXPECT_NE(store.last_error().find("did not answer"), std::string::npos) << store.last_error();
    // Ten seconds is far above the 500 ms bound but still catches a call that hangs.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    // The job still waiting blocks qtkeychain's queue: later calls give up at once.
    const auto second = Clock::now();
    EXPECT_EQ(store.read("a@b"), std::nullopt);
    EXPECT_FALSE(store.remove("a@b"));
    EXPECT_LT(Clock::now() - second, timeout);

    kalvido::testing::TempDir temp;
    set_home_dir(temp.path());
    set_base_dir(temp.path() / "program");
    // A fresh store whose write cannot finish still must not make save throw. The email is still
    // kept in the file.
    set_credential_store(std::make_shared<SystemCredentialStore>(timeout));
    Settings values = Settings::object();
    values["email"] = "a@b";
    values["password"] = "pw";
    EXPECT_NO_THROW(save(values));
    EXPECT_EQ(text_of(load(), "email"), "a@b");
    EXPECT_LT(Clock::now() - second, std::chrono::seconds(10));
    set_credential_store(nullptr);
    set_home_dir(std::nullopt);
    set_base_dir(std::nullopt);
}

TEST(SystemCredentialStore, NeverAnsweringStoreDoesNotHoldStartUp) {
    kalvido::testing::TempDir temp;
    const fs::path socket_path = temp.path() / "bus";
    // The socket listens but is never accepted from. Connections sit in the backlog and get no
    // reply, so a D-Bus client waits for an answer that never comes.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, so a long temporary path would be cut off; the assertion stops
    // the test before that happens.
    ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // connections queue up and are never answered

    // The child is this same test binary, found through /proc/self/exe.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The display variables are cleared and the session bus points at the silent socket. timeout
    // 60 kills a hung child, which gives a non-zero status.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=" +
        socket_path.string() + " timeout 60 '" + self +
        "' --gtest_also_run_disabled_tests "
        "--gtest_filter=SystemCredentialStoreChild.DISABLED_NeverAnswering >/dev/null 2>&1";
    // std::system returns the child's wait status, which is zero only if the selected test passed.
    const int status = std::system(command.c_str());
    ::close(listener);
    EXPECT_EQ(status, 0) << "the child test failed or hung; run it alone to see why";
}

}  // namespace
}  // namespace kalvido::config
