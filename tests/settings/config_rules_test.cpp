// Pure rules of the settings store: the file layout, the folder names and the blank checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "common/paths.h"
#include "settings/config.h"
#include "settings/config_detail.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;

// Builds a record with a non-ASCII Windows path, a password and a nested object. The nested key
// holds quotes and its array holds a tab, to exercise escaping at depth.
Settings sample_record() {
    Settings values = Settings::object();
    values["scan_folder"] = "C:\\Сканы\\Чеки";
    values["email"] = "user@example.com";
    values["password"] = "secret";
    values["custom"] = Settings::object();
    values["custom"]["quote \"x\""] = Settings::array({1, "tab\there"});
    return values;
}

// Expected layout: two-space indent, keys in insertion order, the password dropped, backslashes,
// quotes and tabs escaped, non-ASCII text written as is, and no line end after the closing brace.
TEST(SettingsLayout, WritesTwoSpaceObjectWithoutPasswordAndWithoutFinalLineEnd) {
    const std::string expected =
        "{\n"
        "  \"scan_folder\": \"C:\\\\Сканы\\\\Чеки\",\n"
        "  \"email\": \"user@example.com\",\n"
        "  \"custom\": {\n"
        "    \"quote \\\"x\\\"\": [\n"
        "      1,\n"
        "      \"tab\\there\"\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(dump(sample_record(), Platform::Other), expected);
}

// On Windows every line break becomes CRLF. The backslash inside the value is only escaped, never
// turned into a line end.
TEST(SettingsLayout, WindowsLineEndsAreCrLfEverywhereAndNowhereElse) {
    Settings values = Settings::object();
    values["email"] = "a@b";
    values["scan_folder"] = "D:\\Scans";
    EXPECT_EQ(dump(values, Platform::Windows),
              "{\r\n  \"email\": \"a@b\",\r\n  \"scan_folder\": \"D:\\\\Scans\"\r\n}");
}

// An empty object and an object holding only the password both dump as "{}", with no line break on
// either platform.
TEST(SettingsLayout, RecordWithNothingToWriteIsTwoBraces) {
    Settings only_password = Settings::object();
    only_password["password"] = "x";
    for (const Platform platform : {Platform::Other, Platform::Windows}) {
        EXPECT_EQ(dump(Settings::object(), platform), "{}");
        EXPECT_EQ(dump(only_password, platform), "{}");
    }
}

TEST(SettingsLayout, ControlCharactersAreEscapedAndTheTextParsesBack) {
    Settings values = Settings::object();
    values["note"] = std::string("line\nbreak\x01 end");
    const std::string text = dump(values, Platform::Windows);
    EXPECT_EQ(text, "{\r\n  \"note\": \"line\\nbreak\\u0001 end\"\r\n}");
    EXPECT_EQ(Settings::parse(text), values);
}

// One config_dir case: the platform, an optional APPDATA value and the expected folder.
struct FolderCase {
    const char* name;
    Platform platform;
    std::optional<std::string> appdata;
    fs::path expected;  // relative to the home folder unless absolute
};

// gtest uses PrintTo to show a failing parameter; printing only the name keeps that output short.
void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ConfigFolder, FollowsThePlatformRule) {
    const FolderCase& c = GetParam();
    const fs::path home = "/home/анна";
    // Relative expectations are joined to a fixed home, so the cases do not depend on the real
    // home folder.
    const fs::path expected = c.expected.is_absolute() ? c.expected : home / c.expected;
    EXPECT_EQ(config_dir(c.platform, c.appdata, home), expected);
}

// On Windows the folder is APPDATA plus the program folder when APPDATA is set and not empty,
// otherwise home/AppData/Roaming. On other platforms APPDATA is ignored in favour of home/.config.
// u8path builds the expected path from UTF-8 text.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigFolder,
    ::testing::Values(
        FolderCase{"WindowsAppData", Platform::Windows, "/roaming/Данные",
                   fs::u8path("/roaming/Данные/Kalvido")},
        FolderCase{"WindowsNoAppData", Platform::Windows, std::nullopt, "AppData/Roaming/Kalvido"},
        FolderCase{"WindowsEmptyAppData", Platform::Windows, "", "AppData/Roaming/Kalvido"},
        FolderCase{"OtherIgnoresAppData", Platform::Other, "/roaming", ".config/kalvido"},
        FolderCase{"Other", Platform::Other, std::nullopt, ".config/kalvido"}),
    [](const auto& info) { return std::string(info.param.name); });

// With both overrides set, config_path and the legacy path follow them, and computing them must
// not create the home folder. Both overrides are cleared at the end because EXPECT failures do not
// return early.
TEST(SettingsPlaces, FollowTheHomeAndProgramFolders) {
    kalvido::testing::TempDir temp;
    set_home_dir(temp.path() / "home");
    set_base_dir(temp.path() / "program");
#ifdef _WIN32
    // Clears APPDATA for this scope, so Windows falls back to the home's AppData\Roaming.
    kalvido::testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    EXPECT_EQ(config_path(),
              temp.path() / "home" / "AppData" / "Roaming" / "Kalvido" / "config.json");
#else
    EXPECT_EQ(config_path(), temp.path() / "home" / ".config" / "kalvido" / "config.json");
#endif
    EXPECT_EQ(detail::_legacy_path(), temp.path() / "program" / "config.json");
    EXPECT_FALSE(fs::exists(temp.path() / "home")) << "asking for the folder must not create it";
    set_home_dir(std::nullopt);
    set_base_dir(std::nullopt);
}

// With no overrides, base_dir is the folder of the running test_settings executable. config_dir
// then follows APPDATA on Windows and HOME elsewhere.
TEST(SettingsPlaces, DefaultsAreTheExecutablesFolderAndTheSystemsHome) {
    set_home_dir(std::nullopt);
    set_base_dir(std::nullopt);
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(base_dir() / "test_settings.exe")) << base_dir();
#else
    EXPECT_TRUE(fs::exists(base_dir() / "test_settings")) << base_dir();
#endif

    kalvido::testing::TempDir temp;
#ifdef _WIN32
    // APPDATA decides on Windows, the profile folder only without it.
    const fs::path folder = [&] {
        // ScopedEnv restores the variable when the lambda returns, so only this config_dir call
        // sees the temporary value.
        kalvido::testing::ScopedEnv appdata("APPDATA", common::path_to_utf8(temp.path()));
        return config_dir();
    }();
    EXPECT_EQ(folder, temp.path() / "Kalvido");
#else
    const fs::path folder = [&] {
        kalvido::testing::ScopedEnv home("HOME", common::path_to_utf8(temp.path()));
        return config_dir();
    }();
    EXPECT_EQ(folder, temp.path() / ".config" / "kalvido");
#endif
}

// A record with the expected answers of has_account and has_source; is_complete is expected to be
// their conjunction.
struct BlankCase {
    const char* name;
    Settings values;
    bool account;
    bool source;
};

void PrintTo(const BlankCase& c, std::ostream* out) {
    *out << c.name;
}

class BlankChecks : public ::testing::TestWithParam<BlankCase> {};

// Also checks that none of the three checks modifies the record.
TEST_P(BlankChecks, AnswerTheThreeQuestions) {
    const BlankCase& c = GetParam();
    const Settings before = c.values;
    EXPECT_EQ(has_account(c.values), c.account);
    EXPECT_EQ(has_source(c.values), c.source);
    EXPECT_EQ(is_complete(c.values), c.account && c.source);
    EXPECT_EQ(c.values, before);
}

// Builds an object record from key/value pairs in the listed order.
Settings record(std::initializer_list<std::pair<const char*, Settings>> members) {
    Settings values = Settings::object();
    for (const auto& [key, value] : members) values[key] = value;
    return values;
}

// Every character Unicode counts as white space, spread over one value.
const char* const ALL_SPACES =
    " \t\n\v\f\r\x1c\x1d\x1e\x1f\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
    "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";

// An account needs a non-blank email and password; a source needs a non-blank scan_folder. Blank
// means empty or Unicode white space only, and U+200B does not count as space. Surrounding spaces
// are allowed, while non-text values and non-object records count as absent.
INSTANTIATE_TEST_SUITE_P(
    Records, BlankChecks,
    ::testing::Values(
        BlankCase{"Empty", Settings::object(), false, false},
        BlankCase{"Complete", record({{"email", "a@b"}, {"password", "p"}, {"scan_folder", "/s"}}),
                  true, true},
        BlankCase{"EmailWithSurroundingSpaces",
                  record({{"email", "  a@b\u00a0"}, {"password", "p"}}), true, false},
        BlankCase{"NoBreakSpacePassword", record({{"email", "a@b"}, {"password", "\u00a0"}}), false,
                  false},
        BlankCase{"AllUnicodeSpacesPassword",
                  record({{"email", "a@b"}, {"password", ALL_SPACES}, {"scan_folder", "/s"}}),
                  false, true},
        BlankCase{"ZeroWidthSpaceIsNotWhiteSpace",
                  record({{"email", "\u200b"}, {"password", "\u200b"}}), true, false},
        BlankCase{"MissingPassword", record({{"email", "a@b"}, {"scan_folder", "/s"}}), false,
                  true},
        BlankCase{"SpacesOnlyScanFolder",
                  record({{"email", "a@b"}, {"password", "p"}, {"scan_folder", "   "}}), true,
                  false},
        BlankCase{"IdeographicSpaceScanFolder", record({{"scan_folder", "\u3000\u2003"}}), false,
                  false},
        BlankCase{"NonTextValues", record({{"email", 5}, {"password", true}, {"scan_folder", 1}}),
                  false, false},
        BlankCase{"NotAnObject", Settings::array({"email", "password"}), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextOf, GivesTextValuesUnchangedAndEmptyTextOtherwise) {
    const Settings values =
        record({{"email", " a@b "}, {"count", 3}, {"server_url", ""}, {"folder", "\u00a0x"}});
    EXPECT_EQ(text_of(values, "email"), " a@b ");
    EXPECT_EQ(text_of(values, "folder"), "\u00a0x");
    EXPECT_EQ(text_of(values, "server_url"), "");
    EXPECT_EQ(text_of(values, "count"), "");
    EXPECT_EQ(text_of(values, "missing"), "");
    EXPECT_EQ(text_of(Settings::array({1}), "email"), "");
    EXPECT_TRUE(is_filled(values, "folder"));
    EXPECT_FALSE(is_filled(values, "server_url"));
    EXPECT_FALSE(is_filled(values, "count"));
}

}  // namespace
}  // namespace kalvido::config
