// The tray icon: the status colour, a menu ("Показать окно", "Открыть Чеки.xlsx",
// "Открыть папку со сканами", "Выход") and the desktop's notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kalvido::app {

// Whether the desktop shows tray icons.
bool tray_available();

class Tray {
public:
    struct Actions {
        std::function<void()> show_window;
        std::function<void()> open_workbook;
        std::function<void()> open_scan_folder;
        std::function<void()> quit;
    };
    // The menu always exists (its actions are named "show_window_action",
    // "open_workbook_action", "open_scan_folder_action", "quit_action"); the icon only when
    // `with_icon`. Owned by the caller; parented to nothing.
    Tray(Actions actions, bool with_icon);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    QMenu* menu() const { return menu_.get(); }
    bool has_icon() const { return icon_ != nullptr; }
    // A status value as the badge knows it: the icon's colour and tooltip.
    void set_status(const std::string& status);
    const std::string& status() const { return status_; }
    // A message from the tray; false when there is no icon to show it.
    bool notify(const std::string& title, const std::string& text, bool warning);

private:
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    std::string status_;
};

}  // namespace kalvido::app
