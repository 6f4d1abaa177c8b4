// Widgets that every screen shares: header, icon, text-field menu, e-mail and password
// fields, the folder picker, and the checks behind them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QImage>
#include <QString>

#include "interface/gui/theme.h"

class QAbstractScrollArea;
class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QMenu;
class QWidget;

namespace kalvido::gui {

inline constexpr int MIN_PASSWORD_LENGTH = 6;
inline constexpr const char* DEFAULT_SCAN_DIR_NAME = "Чеки на распознавание";
inline constexpr const char* ICON_FILE_NAME = "icon.png";

// ICON_PATH: "icon.png" in the program directory (config::base_dir()), read anew each time.
std::filesystem::path icon_path();

// The icon shrunk for a header of `size` pixels; a null image when the file is missing or
// cannot be decoded.
QImage app_icon(int size);

// The user's home folder; tests point it at a temporary folder (nullopt restores the real one).
std::filesystem::path home_dir();
void set_home_dir(std::optional<std::filesystem::path> folder);

// The system folder chooser, replaceable so that tests never open a real dialog.
// Returns the picked folder, or empty text when the user cancelled.
using FolderChooser =
    std::function<QString(QWidget* parent, const QString& title, const QString& start_dir)>;
void set_folder_chooser(FolderChooser chooser);  // empty function restores the system's

// The menu that a right click on a text field opens (Вырезать, Копировать, Вставить,
// Выделить всё); owned by the caller.
QMenu* make_context_menu(QLineEdit* field, QWidget* parent);

// Opens a file in the system's viewer for its type; replaceable so that tests open nothing.
// Returns false when no viewer could be started.
using FileOpener = std::function<bool(const std::filesystem::path& file)>;
void set_file_opener(FileOpener opener);  // empty function restores the system's
bool open_file(const std::filesystem::path& file);

// Text of a path in the system's native form (backslashes on Windows).
QString native_text(const std::filesystem::path& path);

// Trims Unicode white space from both ends.
QString trimmed(const QString& text);

// Layout helpers: gaps in pixels above and below, as the screens' tables give them.
enum class Place { Left, Fill };
void add_with_gaps(QBoxLayout* layout, QWidget* widget, int above, int below,
                   Place place = Place::Left);
// Average-character width of the widget's font times `chars`, plus the widget's frame.
int width_in_chars(QWidget* widget, int chars);
// A horizontal line that fills the width, in the role colour when given.
QWidget* make_separator(QWidget* parent, std::optional<Role> role = std::nullopt);
// A label wrapping its text at `wrap` pixels (0: not wrapped), left-justified.
QLabel* make_label(QWidget* parent, const QString& text, int wrap = 0,
                   std::optional<Role> role = std::nullopt);

// A screen's frame with its inner margin; its layout stacks without spacing of its own.
QWidget* make_screen_frame(QWidget* container, int margin);
QPushButton* make_button(QWidget* parent, const QString& text, Role role, Variant variant,
                         const QString& object_name);
// Separator (16 above, 12 below) and the "Назад" link ("back_button") at the frame's bottom.
void add_back_link(QWidget* parent, QBoxLayout* layout, std::function<void()> on_back);
// The vertical scroll bar shows only while the pointer is over the area.
void show_scroll_bar_on_hover(QAbstractScrollArea* area);

// The screen's one error label ("error_label"): danger colour, wraps at 560.
QLabel* make_error_label(QWidget* parent);
// show_error for a controller: writes UTF-8 text into the label while it exists.
std::function<void(const std::string&)> error_writer(QLabel* label);
// The busy form of a button: disabled with busy_text, or enabled with idle_text.
void set_button_busy(QPushButton* button, bool busy, const QString& busy_text,
                     const QString& idle_text);

}  // namespace kalvido::gui
