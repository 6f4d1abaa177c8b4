// The code letter's Date header: RFC 5322's English names and UTC under any locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "accounts/mailer.h"

namespace kalvido::server {
namespace {

// Switches the process to ru_RU.UTF-8 for one test, compiling the locale into a temporary
// folder first when the system has not got it.
class RussianLocale {
public:
    // Saves the current locale, then tries ru_RU.UTF-8 directly; if that fails, compiles it with
    // localedef into a fresh temporary folder, points LOCPATH there and tries again, leaving
    // active_ false on any failed step so the test skips.
    RussianLocale() {
        // Querying with nullptr changes nothing, and the result is copied because a later
        // setlocale call may overwrite the returned string.
        if (const char* old = std::setlocale(LC_ALL, nullptr)) saved_ = old;
        if (std::setlocale(LC_ALL, "ru_RU.UTF-8")) {
            active_ = true;
            return;
        }
        char pattern[] = "/tmp/kalvido-locale.XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder_ = pattern;
        const std::string dir = (folder_ / "ru_RU.UTF-8").string();
        const std::string command = "localedef -i ru_RU -f UTF-8 '" + dir + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        if (const char* path = std::getenv("LOCPATH")) locpath_ = path;
        // LOCPATH has to be set before the retry so the locale is looked up in the temporary
        // folder.
        setenv("LOCPATH", folder_.c_str(), 1);
        active_ = std::setlocale(LC_ALL, "ru_RU.UTF-8") != nullptr;
    }
    // Restores the saved locale and LOCPATH, then deletes the folder through the error_code
    // overload so a failed removal cannot throw from the destructor.
    ~RussianLocale() {
        std::setlocale(LC_ALL, saved_.c_str());
        if (locpath_) {
            setenv("LOCPATH", locpath_->c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    bool active() const { return active_; }

private:
    std::filesystem::path folder_;
    // Kept when the locale query returns null.
    std::string saved_ = "C";
    // Empty means LOCPATH was not set beforehand, so the destructor unsets it.
    std::optional<std::string> locpath_;
    bool active_ = false;
};

TEST(MailDate, EnglishNamesAndUtcUnderARussianLocale) {
    RussianLocale russian;
    if (!russian.active()) GTEST_SKIP() << "no ru_RU.UTF-8 locale and localedef failed";
    // The locale is in force: strftime itself would write Russian names.
    char sample[64];
    std::tm parts{};
    const std::time_t when = 1797328800;  // 2026-12-15 10:00:00 UTC, a Tuesday
    gmtime_r(&when, &parts);
    std::strftime(sample, sizeof sample, "%a %b", &parts);
    // %a and %b follow LC_TIME, so differing output proves the Russian names are in force for the
    // checks below.
    EXPECT_STRNE(sample, "Tue Dec");

    struct Case {
        std::time_t when;
        const char* text;
    };
    const Case cases[] = {
        {1797328800, "Tue, 15 Dec 2026 10:00:00 +0000"},
        {1798959909, "Sun, 03 Jan 2027 07:05:09 +0000"},
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
    };
    for (const Case& c : cases) EXPECT_EQ(rfc5322_date(c.when), c.text);
    const std::string letter = format_message("kalvido@example.org", {"a@example.org", "Код", "1"});
    // rfind from position 0 matches only a prefix.
    EXPECT_EQ(letter.rfind("Date: ", 0), 0u);
    // The letter is dated at run time, so any English weekday is accepted; on failure the start of
    // the letter is printed.
    EXPECT_TRUE(letter.find("Date: Mon") == 0 || letter.find("Date: Tue") == 0 ||
                letter.find("Date: Wed") == 0 || letter.find("Date: Thu") == 0 ||
                letter.find("Date: Fri") == 0 || letter.find("Date: Sat") == 0 ||
                letter.find("Date: Sun") == 0)
        << letter.substr(0, 40);
}

}  // namespace
}  // namespace kalvido::server
