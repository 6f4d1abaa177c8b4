// The login start entry: a desktop file under ~/.config/autostart, or the Run key.
#include "interface/autostart.h"

#include <system_error>

#include <QSettings>
#include <QString>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "settings/config.h"

namespace kalvido::app::autostart {
namespace {

// Both names are used only in the Windows branch below; [[maybe_unused]] keeps the other builds
// from warning about them.
[[maybe_unused]] const char* const RUN_KEY =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
[[maybe_unused]] const char* const RUN_VALUE = "Kalvido";

// The Exec key's quoting: a path with reserved characters goes in double quotes, with '"',
// '`', '$' and '\' escaped by a backslash, and each backslash doubled again for the file's
// string escapes.
std::string exec_argument(const std::string& path) {
    // Any one of these characters forces quoting, '%' included. A path with none of them, such as
    // /usr/bin/kalvido, goes into Exec unchanged.
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`%=";
    if (path.find_first_of(reserved) == std::string::npos) return path;
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$') {
            // Two backslash characters land in the file text, and the file's string escapes read
            // them back as one. So the path /a$b is written as "/a\\$b" inside the quotes.
            quoted += "\\\\";
        } else if (c == '\\') {
            // Three backslashes plus the character itself make four in the file. They read back as
            // the two that the quoting rule needs to stand for one literal backslash.
            quoted += "\\\\\\";
        } else if (c == '%') {
            // A percent sign is doubled to %%, so Exec does not take it for a field code.
            quoted += '%';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::filesystem::path desktop_entry_path() {
    // The configuration folder is "kalvido" inside the user's configuration home.
    return config::config_dir().parent_path() / "autostart" / "kalvido.desktop";
}

std::string desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kalvido\n"
           "Comment=Приём сканов чеков с входа в систему\n"
           "Exec=" +
           exec_argument(common::path_to_utf8(executable)) + " " + ARGUMENT +
           "\n"
           "Icon=kalvido\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string run_command(const std::filesystem::path& executable) {
    std::filesystem::path native = executable;
    // make_preferred turns forward slashes into backslashes on Windows. The whole path is then
    // wrapped in quotes so that spaces in it survive.
    native.make_preferred();
    return "\"" + common::path_to_utf8(native) + "\" " + ARGUMENT;
}

#ifdef _WIN32

bool enabled() {
    QSettings run(QString::fromUtf8(RUN_KEY), QSettings::NativeFormat);
    return run.contains(QString::fromUtf8(RUN_VALUE));
}

std::string set_enabled(bool on, const std::filesystem::path& executable) {
    QSettings run(QString::fromUtf8(RUN_KEY), QSettings::NativeFormat);
    if (on) {
        run.setValue(QString::fromUtf8(RUN_VALUE), QString::fromStdString(run_command(executable)));
    } else {
        run.remove(QString::fromUtf8(RUN_VALUE));
    }
    // sync writes the change at once, so status() reports whether the registry accepted it rather
    // than a pending state.
    run.sync();
    if (run.status() != QSettings::NoError) return "реестр Windows не принял запись";
    return {};
}

#else

bool enabled() {
    std::error_code ignored;
    // The error_code overload turns an unreadable folder into "disabled" instead of an exception.
    return std::filesystem::is_regular_file(desktop_entry_path(), ignored);
}

std::string set_enabled(bool on, const std::filesystem::path& executable) {
    const std::filesystem::path entry = desktop_entry_path();
    std::error_code error;
    if (!on) {
        // A missing file makes remove return false with no error set, so switching off an entry
        // that is already gone still returns empty text.
        std::filesystem::remove(entry, error);
        return error ? error.message() + " [" + common::path_to_utf8(entry) + "]" : std::string();
    }
    // The autostart folder may not exist on a fresh account, so it is created before the entry is
    // written. A failure here names the folder, not the file.
    std::filesystem::create_directories(entry.parent_path(), error);
    if (error) return error.message() + " [" + common::path_to_utf8(entry.parent_path()) + "]";
    try {
        // Write failures arrive as exceptions, and their text becomes the returned reason.
        common::replace_atomically(entry, desktop_entry(executable));
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return {};
}

#endif

}  // namespace kalvido::app::autostart
