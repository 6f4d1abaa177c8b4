// Loading and saving the settings record: the settings file, the one-time move of an earlier
// file from the program folder, and the password's way into the credential store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "settings/config.h"
#include "support/memory_credential_store.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;
using kalvido::testing::MemoryCredentialStore;

// Creates the parent folders and writes the bytes in binary mode, so line ends stay untranslated.
// The ASSERT ends only this helper, not the calling test.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// What save() writes: the text with the platform's line ends.
std::string written(const std::string& text) {
    // Expected texts in the tests use "\n", and this helper adapts them to what save() writes on
    // the current platform.
    return kalvido::testing::native_eol(text);
}

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects keys in the record's iteration order, which the tests use to check that loading and
// saving keep member order.
std::vector<std::string> keys_of(const Settings& values) {
    std::vector<std::string> keys;
    for (const auto& item : values.items()) keys.push_back(item.key());
    return keys;
}

using Keys = std::vector<std::string>;

// Each test gets a fresh temporary program and home folder, overrides pointing at them and an
// empty in-memory credential store. TearDown clears all three overrides.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(program);
        fs::create_directories(home);
        set_base_dir(program);
        set_home_dir(home);
        // The store is shared with the settings code, so a test can inspect its entries and calls
        // after load or save.
        set_credential_store(keys);
    }
    void TearDown() override {
        set_base_dir(std::nullopt);
        set_home_dir(std::nullopt);
        set_credential_store(nullptr);
    }

    kalvido::testing::TempDir temp;
    const fs::path program = temp.path() / "program";
    const fs::path home = temp.path() / "home";
#ifdef _WIN32
    // Without APPDATA the settings live in the profile's AppData\Roaming.
    kalvido::testing::ScopedEnv no_appdata{"APPDATA", std::nullopt};
    const fs::path settings_file = home / "AppData" / "Roaming" / "Kalvido" / "config.json";
#else
    const fs::path settings_file = home / ".config" / "kalvido" / "config.json";
#endif
    // The earlier location: config.json beside the program.
    const fs::path legacy_file = program / "config.json";
    std::shared_ptr<MemoryCredentialStore> keys = std::make_shared<MemoryCredentialStore>();

    // The settings file's first folder below the home folder (".config", or "AppData").
    fs::path first_folder() const {
        // For example, home/.config/kalvido/config.json relative to home is
        // .config/kalvido/config.json, whose first element is .config. A file placed there blocks
        // creation of the folder.
        return home / *settings_file.lexically_relative(home).begin();
    }
};

// With neither file present, load returns the empty object and creates no folder, no
// program-folder file and no credential entry.
TEST_F(SettingsStore, NoFilesGiveTheEmptyRecordAndCreateNothing) {
    const Settings values = load();
    EXPECT_EQ(values, Settings::object());
    EXPECT_FALSE(is_complete(values));
    EXPECT_FALSE(fs::exists(home / ".config"));
    EXPECT_TRUE(fs::is_empty(program));
    EXPECT_TRUE(keys->entries.empty());
}

// For every broken settings file, load returns the empty object without falling back to the
// earlier file. It changes neither file and leaves both credential entries.
TEST_F(SettingsStore, UnusableSettingsFileGivesTheEmptyRecordAndIgnoresTheEarlierFile) {
    const std::vector<std::string> broken = {
        "not json",
        "",
        "{\"email\": \"a@b\"",                             // cut short
        "{\"email\": \"\xff\xfe\"}",                       // not UTF-8 inside a string
        "{\"scan_folder\": \"C:\\\\\xd0\"}",               // a lone lead byte
        std::string("\xff\xfe{\0\"\0}\0", 8),              // UTF-16 with its byte-order mark
        "[\"email\", \"a@b\"]",                            // not an object
        "\"a@b\"",                                         // not an object
        "{\"email\": 5, \"password\": \"p\"}",             // known key, not text
        "{\"scan_folder\": null}",                         // known key, not text
        "{\"email\": \"a@b\", \"server_url\": [\"x\"]}"};  // known key, not text
    write_bytes(legacy_file, "{\"email\": \"old@b\", \"password\": \"old\"}");
    // One entry under the empty name and one under a@b; neither may be changed or dropped.
    keys->entries[""] = "stray";
    keys->entries["a@b"] = "p";
    for (const std::string& bytes : broken) {
        SCOPED_TRACE(bytes);
        write_bytes(settings_file, bytes);
        EXPECT_EQ(load(), Settings::object());
        EXPECT_EQ(read_bytes(settings_file), bytes) << "an unusable file stays until the next save";
        EXPECT_EQ(read_bytes(legacy_file), "{\"email\": \"old@b\", \"password\": \"old\"}");
    }
    EXPECT_EQ(keys->entries.size(), 2u);

    Settings values = Settings::object();
    values["email"] = "new@b";
    // The next save overwrites the broken file with the new record.
    save(values);
    EXPECT_EQ(read_bytes(settings_file), written("{\n  \"email\": \"new@b\"\n}"));
}

// With only the earlier file present, load returns its keys in file order, password included. It
// writes the settings file without the password, rewrites the earlier file the same way and stores
// the password under the email.
TEST_F(SettingsStore, EarlierFileIsMovedWithItsOrderAndLosesOnlyThePassword) {
    write_bytes(legacy_file,
                "{\"scan_folder\":\"C:\\\\Сканы\",\"email\":\"a@b\",\"password\":\"pw 1\","
                "\"extra\":{\"n\":[1,2]},\"server_url\":\"\"}");
    const Settings values = load();

    EXPECT_EQ(keys_of(values), (Keys{"scan_folder", "email", "password", "extra", "server_url"}));
    EXPECT_EQ(text_of(values, "password"), "pw 1");
    EXPECT_EQ(text_of(values, "server_url"), "")
        << "empty address stays empty: the default applies";
    EXPECT_TRUE(is_complete(values));

    const std::string moved =
        "{\n  \"scan_folder\": \"C:\\\\Сканы\",\n  \"email\": \"a@b\",\n  \"extra\": {\n"
        "    \"n\": [\n      1,\n      2\n    ]\n  },\n  \"server_url\": \"\"\n}";
    EXPECT_EQ(read_bytes(settings_file), written(moved));
    // The earlier file is rewritten, not deleted, so the password no longer sits in it.
    EXPECT_EQ(read_bytes(legacy_file), written(moved))
        << "earlier file stays, rewritten without password";
    EXPECT_EQ(keys->entries, (std::map<std::string, std::string>{{"a@b", "pw 1"}}));

    // The next start reads the settings file; the password comes back last.
    write_bytes(legacy_file, "{\"email\": \"other@b\"}");
    const Settings again = load();
    EXPECT_EQ(keys_of(again), (Keys{"scan_folder", "email", "extra", "server_url", "password"}));
    EXPECT_EQ(text_of(again, "email"), "a@b");
    EXPECT_EQ(text_of(again, "password"), "pw 1");
}

// Without a password in the earlier file, the move leaves that file byte for byte, CRLF included.
// The password comes from the entry named by the email.
TEST_F(SettingsStore, EarlierFileWithoutPasswordIsLeftByteForByte) {
    const std::string legacy = "{\"email\":\"a@b\",\r\n\"scan_folder\":\"/scans\"}";
    write_bytes(legacy_file, legacy);
    keys->entries["a@b"] = "kept";
    const Settings values = load();
    EXPECT_EQ(keys_of(values), (Keys{"email", "scan_folder", "password"}));
    EXPECT_EQ(text_of(values, "password"), "kept");
    EXPECT_EQ(read_bytes(legacy_file), legacy);
    EXPECT_EQ(read_bytes(settings_file),
              written("{\n  \"email\": \"a@b\",\n  \"scan_folder\": \"/scans\"\n}"));
}

// An earlier file that fails to parse gives the empty record. No folder is created, no entry is
// stored and the file stays as it was.
TEST_F(SettingsStore, UnparsableEarlierFileGivesTheEmptyRecordAndWritesNothing) {
    write_bytes(legacy_file, "{\"email\": \"a@b\", \"password\": \"pw\"");
    EXPECT_EQ(load(), Settings::object());
    EXPECT_FALSE(fs::exists(home / ".config"));
    EXPECT_TRUE(keys->entries.empty());
    EXPECT_EQ(read_bytes(legacy_file), "{\"email\": \"a@b\", \"password\": \"pw\"");
}

// When the settings folder cannot be created, load still returns the earlier record with its
// password and touches neither the earlier file nor the store. The move is retried on each load
// and succeeds once the blocking file is gone.
TEST_F(SettingsStore, MoveIntoAnUncreatableFolderKeepsTheRecordAndRetriesAtTheNextStart) {
    const std::string legacy =
        "{\"email\": \"a@b\", \"password\": \"pw\", \"scan_folder\": \"/s\"}";
    write_bytes(legacy_file, legacy);
    // A file where the folder has to go: creating the configuration folder fails even as root.
    write_bytes(first_folder(), "blocker");

    for (int start = 0; start < 2; ++start) {
        const Settings values = load();
        EXPECT_EQ(keys_of(values), (Keys{"email", "password", "scan_folder"}));
        EXPECT_EQ(text_of(values, "password"), "pw");
        EXPECT_EQ(read_bytes(legacy_file), legacy) << "the password must survive a failed move";
        EXPECT_TRUE(keys->entries.empty());
    }

    fs::remove(first_folder());
    const Settings values = load();
    EXPECT_EQ(text_of(values, "password"), "pw");
    EXPECT_EQ(read_bytes(settings_file),
              written("{\n  \"email\": \"a@b\",\n  \"scan_folder\": \"/s\"\n}"));
    // After the successful move, the earlier file equals the new settings file.
    EXPECT_EQ(read_bytes(legacy_file), read_bytes(settings_file));
    EXPECT_EQ(keys->entries.at("a@b"), "pw");
}

// A password found in the settings file stays in the returned record at its place and overwrites
// the stored "older" entry untrimmed. The file is then rewritten without it, in the LF two-space
// layout.
TEST_F(SettingsStore, PasswordInTheSettingsFileMovesToTheCredentialStore) {
    write_bytes(settings_file,
                "{\r\n  \"email\": \"a@b\",\r\n  \"password\": \" pw \",\r\n  \"zeta\": 1,\r\n"
                "  \"scan_folder\": \"/s\"\r\n}");
    keys->entries["a@b"] = "older";
    const Settings values = load();
    EXPECT_EQ(keys_of(values), (Keys{"email", "password", "zeta", "scan_folder"}));
    EXPECT_EQ(text_of(values, "password"), " pw ") << "the file's password wins, untrimmed";
    EXPECT_EQ(keys->entries.at("a@b"), " pw ");
    // rfind(prefix, 0) == 0 is a prefix test, so this checks that no store call began with "read".
    for (const std::string& call : keys->calls) EXPECT_NE(call.rfind("read", 0), 0u) << call;
    EXPECT_EQ(read_bytes(settings_file),
              written("{\n  \"email\": \"a@b\",\n  \"zeta\": 1,\n  \"scan_folder\": \"/s\"\n}"));
}

// The password is looked up only under the record's email, and other entries are ignored. A load
// that moves nothing leaves the file unchanged, and an unavailable store yields no password.
TEST_F(SettingsStore, PasswordComesFromTheEntryOfTheRecordsEmail) {
    write_bytes(settings_file, "{\"email\": \"a@b\", \"scan_folder\": \"/s\"}");
    keys->entries["other@b"] = "not this";
    EXPECT_FALSE(load().contains("password"));

    keys->entries["a@b"] = "пароль";
    const Settings values = load();
    EXPECT_EQ(keys_of(values), (Keys{"email", "scan_folder", "password"}));
    EXPECT_EQ(text_of(values, "password"), "пароль");
    EXPECT_EQ(read_bytes(settings_file), "{\"email\": \"a@b\", \"scan_folder\": \"/s\"}")
        << "a plain load writes nothing";

    keys->available = false;
    const Settings without = load();
    EXPECT_EQ(keys_of(without), (Keys{"email", "scan_folder"}));
    EXPECT_FALSE(has_account(without));
}

// A leading UTF-8 byte-order mark is skipped, and "{}" gives the empty record.
TEST_F(SettingsStore, BomAndEmptyObjectsAreAccepted) {
    write_bytes(settings_file, "\xef\xbb\xbf{\"email\": \"a@b\"}");
    EXPECT_EQ(text_of(load(), "email"), "a@b");
    write_bytes(settings_file, "{}");
    EXPECT_EQ(load(), Settings::object());
}

// save writes the file without the password and keeps one entry under the email. Erasing email and
// password removes the entry. Re-adding them appends email after scan_folder, since members keep
// insertion order.
TEST_F(SettingsStore, SignOutAndSignInReorderTheFileAndKeepOneEntry) {
    Settings values = Settings::object();
    values["email"] = "first@b";
    values["password"] = "one";
    save(values);
    values["scan_folder"] = "/scans";
    save(values);
    EXPECT_EQ(read_bytes(settings_file),
              written("{\n  \"email\": \"first@b\",\n  \"scan_folder\": \"/scans\"\n}"));
    EXPECT_EQ(keys->entries, (std::map<std::string, std::string>{{"first@b", "one"}}));

    // A new run: the store learns the entry's name from the loaded record.
    set_credential_store(keys);
    values = load();
    values.erase("email");
    values.erase("password");
    save(values);
    EXPECT_EQ(read_bytes(settings_file), written("{\n  \"scan_folder\": \"/scans\"\n}"));
    EXPECT_TRUE(keys->entries.empty()) << "sign-out must not leave the password behind";

    values["email"] = "second@b";
    values["password"] = "two";
    save(values);
    EXPECT_EQ(read_bytes(settings_file),
              written("{\n  \"scan_folder\": \"/scans\",\n  \"email\": \"second@b\"\n}"));
    EXPECT_EQ(keys->entries, (std::map<std::string, std::string>{{"second@b", "two"}}));
    EXPECT_EQ(keys_of(load()), (Keys{"scan_folder", "email", "password"}));
}

// A record holding only a password writes "{}" and stores the password under the empty name.
// Saving the empty record then removes that entry.
TEST_F(SettingsStore, RecordsWithNothingToWriteGiveTwoBraces) {
    Settings only_password = Settings::object();
    only_password["password"] = "p";
    save(only_password);
    EXPECT_EQ(read_bytes(settings_file), "{}");
    EXPECT_EQ(keys->entries.at(""), "p");
    save(Settings::object());
    EXPECT_EQ(read_bytes(settings_file), "{}");
    EXPECT_TRUE(keys->entries.empty());
}

// Saving throws filesystem_error when the folder cannot be made and system_error when a folder
// occupies the file's path. In both cases the store is never called, and a refusing store does not
// make save throw.
TEST_F(SettingsStore, SaveFailsOnlyForTheFileAndThenLeavesTheEntryAlone) {
    Settings values = Settings::object();
    values["email"] = "a@b";
    values["password"] = "p";
    write_bytes(first_folder(), "blocker");
    EXPECT_THROW(save(values), fs::filesystem_error);
    EXPECT_TRUE(keys->calls.empty());

    fs::remove(first_folder());
    fs::create_directories(settings_file);  // a folder where the file should be
    EXPECT_THROW(save(values), std::system_error);
    EXPECT_TRUE(keys->calls.empty());

    fs::remove(settings_file);
    keys->available = false;
    EXPECT_NO_THROW(save(values)) << "a refusing credential store is no failure of save";
    EXPECT_EQ(read_bytes(settings_file), written("{\n  \"email\": \"a@b\"\n}"));
}

// A hook that throws just before the new contents replace the file stands for a full disk. The old
// file must survive intact, with nothing else left in its folder.
TEST_F(SettingsStore, SaveCutShortLeavesThePreviousFileWhole) {
    Settings values = Settings::object();
    values["email"] = "a@b";
    values["scan_folder"] = "/home/buh/Сканы";
    save(values);
    const std::string before = read_bytes(settings_file);

    // A full disk or a power cut at the last moment of the next save.
    values["scan_folder"] = "/home/buh/Другая папка";
    common::detail::set_before_replace_hook([](const fs::path&) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "save");
    });
    EXPECT_THROW(save(values), std::system_error);
    // Cleared right away; EXPECT_THROW does not return early, so this always runs.
    common::detail::set_before_replace_hook(nullptr);
    EXPECT_EQ(read_bytes(settings_file), before);
    // Nothing half-written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_file.parent_path()),
                            fs::directory_iterator()),
              1);
    // load still sees the value from the previous, completed save.
    EXPECT_EQ(load()["scan_folder"], "/home/buh/Сканы");
}

}  // namespace
}  // namespace kalvido::config
