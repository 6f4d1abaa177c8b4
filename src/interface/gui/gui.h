// The desktop interface's screen builders and the controllers through which the
// application drives them. Builders hold no logic: data and one callback per action in,
// the unplaced frame (and, for form screens, a controller) out.
//
// Texts travel as UTF-8 std::string. E-mail and code reach callbacks trimmed; passwords
// exactly as typed; folders as native-form path text.
//
// Object names (for tests and the application):
//   every screen with a header: "header_icon" (absent without icon), "header_title",
//     "header_subtitle", "header_line"
//   welcome:  "register_button", "login_button"
//   register / reset: "email_field", "send_button", "code_box", "letter_label" and
//     "letter_link" (only after show_letter), "code_field", "resend_button",
//     "password_field", "show_password_switch", "password_hint" (register only),
//     "confirm_button", "error_label", "back_button"
//   login:    "email_field", "password_field", "show_password_switch", "login_button",
//     "forgot_button", "error_label", "back_button"
//   folder step: "folder_field", "browse_button", "use_folder_button", "error_label",
//     "back_button" (only with a back callback)
//   status:   "status_badge", "help_button", "settings_button", "logout_button",
//     "folder_label", "tables_link", "full_log_link" (the last two only with StatusLinks),
//     "log_widget"
//   settings: "email_value", "change_password_button", "logout_button", "folder_field",
//     "browse_button", "save_folder_button", "close_to_tray_check", "autostart_check"
//     (the last two only with SettingsToggles), "error_label", "back_button"
//   help:     "help_text", "back_button"
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "interface/gui/theme.h"
#include "interface/gui/widgets.h"

class QPlainTextEdit;
class QWidget;

namespace kalvido::gui {

using Action = std::function<void()>;
using TextAction = std::function<void(const std::string& text)>;
using CredentialsAction =
    std::function<void(const std::string& email, const std::string& password)>;
using CodeAction = std::function<void(const std::string& email, const std::string& code,
                                      const std::string& password)>;

// The two steps of registration and password change: asking for the code, and confirming
// it with a password. set_busy names the step whose button is busy.
enum class CodeStep { Send, Confirm };

struct CodeFormController {
    std::function<void()> show_code_step;
    std::function<void(CodeStep step, bool busy)> set_busy;
    std::function<void(const std::string& text)> show_error;
    // Shows, inside the code box, where the code letter was saved, as a link that opens it.
    std::function<void(const std::filesystem::path& letter)> show_letter;
    // What the link does when the system cannot open the letter (set before show_letter).
    std::function<void(std::function<void(const std::filesystem::path& letter)> fallback)>
        on_letter_unopened;
};

struct LoginController {
    std::function<void(bool busy)> set_busy;
    std::function<void(const std::string& text)> show_error;
};

struct FolderStepController {
    std::function<void(const std::string& text)> show_error;
};

struct SettingsController {
    std::function<void(bool busy)> set_busy;
    std::function<void(const std::string& text)> show_error;
};

template <typename Controller>
struct FormScreen {
    QWidget* frame = nullptr;
    Controller controller;
};

struct StatusScreen {
    QWidget* frame = nullptr;
    QPlainTextEdit* log_widget = nullptr;
    // Any watcher status value; unknown values show the "connecting" badge.
    std::function<void(const std::string& status)> set_status;
};

QWidget* build_welcome_frame(QWidget* container, Action on_register, Action on_login);

FormScreen<CodeFormController> build_register_frame(QWidget* container, TextAction on_send_code,
                                                    CodeAction on_create_account, Action on_back);

FormScreen<LoginController> build_login_frame(QWidget* container, const std::string& initial_email,
                                              CredentialsAction on_login, TextAction on_forgot,
                                              Action on_back);

FormScreen<CodeFormController> build_reset_frame(QWidget* container,
                                                 const std::string& initial_email,
                                                 TextAction on_send_code,
                                                 CodeAction on_set_password, Action on_back);

// An empty on_back leaves out the separator and "Назад".
FormScreen<FolderStepController> build_folder_frame(QWidget* container,
                                                    const std::string& initial_folder,
                                                    TextAction on_use_folder, Action on_back);

// Lines of the status screen that open something: the scan folder's path in the folder
// text (when on_open_scan_folder is given), "Таблицы: <tables_path>" and "Весь журнал".
struct StatusLinks {
    std::string tables_path;
    Action on_open_scan_folder;
    Action on_open_tables;
    Action on_open_log;
};

// tables_folder: where the table files are, when that is not the program's own folder
// (empty: they are beside the program). The help screen takes it alike.
StatusScreen build_status_frame(QWidget* container, Action on_open_settings, Action on_help,
                                Action on_logout, const std::string& scan_folder,
                                const std::string& tables_folder = {},
                                const StatusLinks& links = {});

// The badge's colour role and its words (without the sign and the spaces) for a status
// value, as the status screen shows it; unknown values as "connecting".
Role status_role(const std::string& status);
QString status_words(const std::string& status);

// Appends one line (without its line end) and scrolls to the end.
void append_log(QPlainTextEdit* log_widget, const std::string& line);

// The two check boxes under the folder box. A callback answers whether the change took
// effect; on false the box returns to its former state.
struct SettingsToggles {
    bool shown = false;
    bool close_to_tray = false;
    bool tray_available = true;  // without a tray the first box is disabled
    bool autostart = false;
    std::function<bool(bool on)> on_close_to_tray;
    std::function<bool(bool on)> on_autostart;
};

// on_save_folder gets empty text when the user cleared the field (watching off).
FormScreen<SettingsController> build_settings_frame(QWidget* container, const std::string& email,
                                                    const std::string& initial_folder,
                                                    TextAction on_save_folder,
                                                    Action on_change_password, Action on_logout,
                                                    Action on_back,
                                                    const SettingsToggles& toggles = {});

// log_file: the program's log file, named at the end of the text when not empty.
QWidget* build_help_frame(QWidget* container, const std::string& scan_folder, Action on_back,
                          const std::string& tables_folder = {}, const std::string& log_file = {});

}  // namespace kalvido::gui
