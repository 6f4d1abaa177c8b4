// The shared form pieces that the screens of this folder are built from, and the checks and
// folder work behind them; included by the screens and their tests only.
#pragma once

#include <filesystem>
#include <optional>

#include <QString>

#include "interface/gui/theme.h"

class QBoxLayout;
class QLineEdit;
class QWidget;

namespace kalvido::gui::detail {

// Places the header (icon, title, subtitle, accent line) at the top of `layout`.
// Object names: "header_icon", "header_title", "header_subtitle", "header_line".
void _header(QWidget* parent, QBoxLayout* layout, const QString& title, const QString& subtitle,
             Role accent = Role::Primary);

// Right-click menu (Вырезать, Копировать, Вставить, Выделить всё) and Ctrl+A.
void _add_context_menu(QLineEdit* field);

// Masked field and its "Показать пароль" switch ("show_password_switch"), both added to
// `layout`. The field is named "password_field".
QLineEdit* _password_field(QWidget* parent, QBoxLayout* layout);

// Label "Электронная почта:" and the field "email_field", added to `layout`.
QLineEdit* _labeled_email(QWidget* parent, QBoxLayout* layout, const QString& initial = {});

bool _valid_email(const QString& text);

// Documents (or home) / "Чеки на распознавание"; creates nothing.
std::filesystem::path _default_scan_folder();

// The row: field "folder_field" and the "Обзор…" button "browse_button".
struct FolderPicker {
    QLineEdit* field = nullptr;
    QWidget* row = nullptr;
};
FolderPicker _folder_picker(QWidget* parent, const QString& initial);

// What became of a typed folder: the folder, which exists now, or the message to show.
struct PreparedFolder {
    std::optional<std::filesystem::path> path;
    QString message;
};

// Trims the text, expands "~" and creates the folder (with its parents) when missing.
PreparedFolder _prepare_folder(const QString& text);

}  // namespace kalvido::gui::detail
