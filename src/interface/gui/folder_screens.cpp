// The working screens: the scan-folder step, the status screen and the settings screen.
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

#include "interface/gui/gui.h"
#include "interface/gui/widgets_detail.h"

namespace kalvido::gui {

using namespace detail;

namespace {

// One status the service can report: the value it is matched by, the padded text with its leading
// sign, and the colour role.
struct StatusBadge {
    const char* value;
    const char* text;
    Role role;
};

// STATUS_BADGES: the first row also stands for any value the table does not hold.
const StatusBadge STATUS_BADGES[] = {
    {"connecting", "  ●  Подключение…  ", Role::Warning},
    {"online", "  ●  Слежу за папкой  ", Role::Success},
    {"auth_error", "  ●  Ошибка входа — проверьте пароль  ", Role::Danger},
    {"offline", "  ●  Сервис недоступен  ", Role::Warning},
    {"config_error", "  ●  Проверьте папку в настройках  ", Role::Danger},
    {"stopped", "  ●  Остановлен  ", Role::Secondary},
};

// A linear search over the table by exact value. An unknown value such as "paused" falls back to
// the first row, the "connecting" badge in the warning colour.
const StatusBadge& badge_for(const std::string& value) {
    for (const StatusBadge& badge : STATUS_BADGES) {
        if (value == badge.value) return badge;
    }
    return STATUS_BADGES[0];
}

void show_badge(QLabel* label, const StatusBadge& badge) {
    label->setText(QString::fromUtf8(badge.text));
    // set_look re-polishes the label, which resets the inner margins set on the next line. The
    // call order here matters.
    set_look(label, badge.role, Variant::Inverse);
    // Inner margin 10 across, 6 down; set after the style sheet's polish, which resets it.
    label->setContentsMargins(10, 6, 10, 6);
    // The new text has a new width. updateGeometry makes the row ask sizeHint again instead of
    // keeping the old badge size.
    label->updateGeometry();
}

// The status badge: one line wherever it fits beside the buttons; where the window is too
// narrow for the longest badge, its words wrap inside it rather than being cut off.
class BadgeLabel : public QLabel {
public:
    // Plain text keeps the status text from being read as markup. Word wrap lets the badge fold
    // into several lines when the row is too narrow.
    explicit BadgeLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }

    // The preferred width is the whole text on one line plus margins and the slack character.
    // heightForWidth at that width gives the single-line height. A narrower width from the layout
    // makes QLabel's height grow through word wrap.
    QSize sizeHint() const override {
        const QMargins margins = contentsMargins();
        // One average character of slack: the wrapping layout counts a little more than the
        // plain advance of the text.
        const int width = fontMetrics().horizontalAdvance(text()) + margins.left() +
                          margins.right() + 2 * margin() + fontMetrics().averageCharWidth();
        return {width, heightForWidth(width)};
    }
};

// A text area whose preferred height is a number of text lines.
class LinesPlainTextEdit : public QPlainTextEdit {
public:
    // `lines` sets only the preferred height; the widget still grows or shrinks with the layout.
    LinesPlainTextEdit(int lines, QWidget* parent) : QPlainTextEdit(parent), lines_(lines) {}

    QSize sizeHint() const override {
        const QSize base = QPlainTextEdit::sizeHint();
        // Frame and document margin count on both sides. With a line spacing of 17, 15 lines, a
        // frame of 1 and a margin of 4, the height is 255 + 2 + 8 = 265.
        const int frame = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
        return {base.width(), fontMetrics().lineSpacing() * lines_ + frame};
    }

private:
    int lines_;
};

// There are two choices. The first line either names the scan folder or says none is chosen. The
// tables sentence either names the tables folder or says the files lie beside the program.
QString status_folder_text(const QString& scan_folder, const QString& tables_folder) {
    QString text = scan_folder.isEmpty()
                       ? QStringLiteral("Папка для сканов не выбрана — откройте настройки.")
                       : QStringLiteral("Сканируйте чеки в папку:\n") + scan_folder;
    // An empty tables folder means the tables sit beside the program, so no path is named.
    if (tables_folder.isEmpty()) {
        text += QStringLiteral(
            "\n\nРаспознанные строки добавляются в «Чеки.xlsx», «Чеки.xls»\n"
            "и «Чеки.csv» рядом с программой. Не закрывайте это окно, пока нужно\n"
            "принимать чеки.");
    } else {
        // An installed program keeps its tables in a folder of the user's: name it.
        text += QStringLiteral(
                    "\n\nРаспознанные строки добавляются в «Чеки.xlsx», «Чеки.xls»\n"
                    "и «Чеки.csv» в папке:\n") +
                tables_folder +
                QStringLiteral("\nНе закрывайте это окно, пока нужно принимать чеки.");
    }
    return text;
}

// The folder text with the scan folder's path as a link (the rest as plain lines).
QString status_folder_html(const QString& scan_folder, const QString& tables_folder) {
    const QString plain = status_folder_text(scan_folder, tables_folder);
    const QString head = QStringLiteral("Сканируйте чеки в папку:\n");
    // The tail starts right after the folder. `head` is 25 characters, so a folder "C:/Scans" of 8
    // characters gives mid(33), which begins at the blank line before the tables sentence.
    const QString tail = plain.mid(head.size() + scan_folder.size());
    const QString colour = role_colour(Role::Primary).name();
    // Each piece is escaped for HTML before the newlines become <br>. The href is only a marker,
    // since the click handler ignores the link text it receives.
    return head.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("<a href=\"scan-folder\" style=\"color:%1\">%2</a>")
               .arg(colour, scan_folder.toHtmlEscaped()) +
           tail.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// A null action leaves the button without effect. `context` ties the connection's life to the
// screen.
void connect_action(QPushButton* button, QObject* context, Action action) {
    QObject::connect(button, &QPushButton::clicked, context, [action = std::move(action)] {
        if (action) action();
    });
}

// A box with a caption in the primary colour, inner margin 16.
QGroupBox* make_settings_box(QWidget* frame, const QString& caption, QVBoxLayout** layout) {
    // The layout goes back through `layout` so that the caller can fill the box it just received.
    auto* box = new QGroupBox(caption, frame);
    set_look(box, Role::Primary, Variant::Box);
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(16, 16, 16, 16);
    (*layout)->setSpacing(0);
    return box;
}

// A row of widgets side by side, without margins.
QHBoxLayout* make_row(QWidget* row) {
    // No margins or spacing: callers add every gap explicitly with addSpacing.
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// "Аккаунт": who is signed in, "Сменить пароль" and "Выйти из аккаунта".
QGroupBox* make_account_box(QWidget* frame, const std::string& email, Action on_change_password,
                            Action on_logout) {
    QVBoxLayout* layout = nullptr;
    QGroupBox* account = make_settings_box(frame, QStringLiteral("Аккаунт"), &layout);
    auto* who = new QWidget(account);
    QHBoxLayout* who_row = make_row(who);
    who_row->addWidget(make_label(who, QStringLiteral("Вы вошли как:")));
    who_row->addSpacing(8);
    // An empty e-mail shows a dash, so the row never ends in a bare caption.
    QLabel* email_value =
        make_label(who, email.empty() ? QStringLiteral("—") : QString::fromStdString(email));
    email_value->setObjectName(QStringLiteral("email_value"));
    email_value->setFont(font_base_bold());
    // A minimum width of 1 lets a long address be squeezed rather than widening the window.
    email_value->setMinimumWidth(1);
    who_row->addWidget(email_value);
    who_row->addStretch(1);
    layout->addWidget(who);

    auto* buttons = new QWidget(account);
    QHBoxLayout* button_row = make_row(buttons);
    QPushButton* change = make_button(buttons, QStringLiteral("Сменить пароль"), Role::Secondary,
                                      Variant::Outline, QStringLiteral("change_password_button"));
    QPushButton* logout = make_button(buttons, QStringLiteral("Выйти из аккаунта"), Role::Danger,
                                      Variant::Outline, QStringLiteral("logout_button"));
    button_row->addWidget(change);
    button_row->addSpacing(10);
    button_row->addWidget(logout);
    // The stretch keeps both buttons at the left edge.
    button_row->addStretch(1);
    add_with_gaps(layout, buttons, 12, 0, Place::Fill);
    connect_action(change, frame, std::move(on_change_password));
    connect_action(logout, frame, std::move(on_logout));
    return account;
}

// The pieces that connect_save_step needs: the group box to place, the path field to read, and the
// button to connect.
struct FolderBox {
    QGroupBox* box = nullptr;
    QLineEdit* field = nullptr;
    QPushButton* save = nullptr;
};

// "Папка со сканами": the hint, the folder picker and "Сохранить папку".
FolderBox make_folder_box(QWidget* frame, const std::string& initial_folder) {
    // make_settings_box fills `layout` before anything is added to it.
    QVBoxLayout* layout = nullptr;
    FolderBox parts;
    parts.box = make_settings_box(frame, QStringLiteral("Папка со сканами"), &layout);
    QLabel* hint = make_label(parts.box,
                              QStringLiteral("Новые файлы из этой папки обрабатываются сами. "
                                             "Оставьте пустой, чтобы выключить."),
                              0, Role::Secondary);
    hint->setObjectName(QStringLiteral("folder_hint"));
    // One line wherever it fits; it wraps only where the window is too narrow for it.
    hint->setWordWrap(true);
    add_with_gaps(layout, hint, 0, 8, Place::Fill);
    // _folder_picker's row is placed whole, but only its field is kept, since that is what the
    // save step reads.
    const FolderPicker picker = _folder_picker(parts.box, QString::fromStdString(initial_folder));
    add_with_gaps(layout, picker.row, 0, 0);
    parts.field = picker.field;
    parts.save = make_button(parts.box, QStringLiteral("Сохранить папку"), Role::Primary,
                             Variant::Solid, QStringLiteral("save_folder_button"));
    add_with_gaps(layout, parts.save, 12, 0);
    return parts;
}

// Save step: an empty field switches watching off; any other text must become a folder.
void connect_save_step(QWidget* frame, const FolderBox& folder_box, QLabel* error,
                       TextAction on_save_folder) {
    // The field is trimmed before the empty check, so a field of spaces also switches watching
    // off.
    QObject::connect(folder_box.save, &QPushButton::clicked, frame,
                     [field = folder_box.field, error, on_save_folder = std::move(on_save_folder)] {
                         const QString typed = trimmed(field->text());
                         if (typed.isEmpty()) {
                             // An empty field switches watching off; nothing to check or create.
                             error->clear();
                             if (on_save_folder) on_save_folder(std::string());
                             return;
                         }
                         // Any other text must pass _prepare_folder. Its message is shown when no
                         // path comes back, and the callback then does not run.
                         const PreparedFolder folder = _prepare_folder(typed);
                         if (!folder.path) {
                             error->setText(folder.message);
                             return;
                         }
                         error->clear();
                         // The callback receives the prepared path in native form, not the text as
                         // typed.
                         if (on_save_folder)
                             on_save_folder(native_text(*folder.path).toStdString());
                     });
}

// "Таблицы: <folder>" at the left, "Весь журнал" at the right, above the log.
void add_links_row(QWidget* frame, QVBoxLayout* layout, const StatusLinks& links) {
    // Both links share one row so they take a single line above the log.
    auto* row_widget = new QWidget(frame);
    QHBoxLayout* row = make_row(row_widget);
    if (links.on_open_tables) {
        const QString path = QString::fromStdString(links.tables_path);
        QPushButton* tables =
            make_button(row_widget, QStringLiteral("Таблицы: ") + path, Role::Primary,
                        Variant::Link, QStringLiteral("tables_link"));
        tables->setToolTip(QStringLiteral("Открыть папку с таблицами"));
        // A long path is cut at the right rather than widening the window.
        tables->setMinimumWidth(1);
        tables->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Stretch factor 1 lets the tables link take all the spare width, so the log link stays at
        // the right edge.
        row->addWidget(tables, 1);
        connect_action(tables, frame, links.on_open_tables);
    } else {
        // Without a tables link, the stretch alone pushes the log link to the right.
        row->addStretch(1);
    }
    if (links.on_open_log) {
        row->addSpacing(12);
        QPushButton* full_log =
            make_button(row_widget, QStringLiteral("Весь журнал"), Role::Primary, Variant::Link,
                        QStringLiteral("full_log_link"));
        full_log->setToolTip(QStringLiteral("Открыть файл журнала со всеми днями"));
        row->addWidget(full_log);
        connect_action(full_log, frame, links.on_open_log);
    }
    // The row widget fills the width so that the stretch has room to work.
    add_with_gaps(layout, row_widget, 0, 8, Place::Fill);
}

// "Сворачивать в трей при закрытии окна" and "Запускать при входе в систему".
void add_toggles(QWidget* frame, QVBoxLayout* layout, const SettingsToggles& toggles) {
    // The handler lets the callback veto a change. When on_change returns false, the box flips
    // back with signals blocked, so the revert does not call on_change again. For example, ticking
    // autostart when on_autostart(true) fails leaves the box unticked. A null callback keeps any
    // tick.
    const auto add = [&](const QString& text, const char* name, bool checked,
                         const std::function<bool(bool)>& on_change) {
        auto* box = new QCheckBox(text, frame);
        box->setObjectName(QString::fromUtf8(name));
        box->setChecked(checked);
        QObject::connect(box, &QCheckBox::toggled, frame, [box, on_change](bool on) {
            if (!on_change || on_change(on)) return;
            const QSignalBlocker quiet(box);
            box->setChecked(!on);
        });
        add_with_gaps(layout, box, 0, 8);
        return box;
    };
    QCheckBox* tray = add(QStringLiteral("Сворачивать в трей при закрытии окна"),
                          "close_to_tray_check", toggles.close_to_tray, toggles.on_close_to_tray);
    // With no tray the box stays visible, showing the stored value, but cannot be changed. The
    // tooltip says why.
    if (!toggles.tray_available) {
        tray->setEnabled(false);
        tray->setToolTip(QStringLiteral("На этом рабочем столе нет области значков (трея)."));
    }
    add(QStringLiteral("Запускать при входе в систему"), "autostart_check", toggles.autostart,
        toggles.on_autostart);
}

}  // namespace

// The last setup step. The folder must pass _prepare_folder before on_use_folder runs.
FormScreen<FolderStepController> build_folder_frame(QWidget* container,
                                                    const std::string& initial_folder,
                                                    TextAction on_use_folder, Action on_back) {
    QWidget* frame = make_screen_frame(container, 28);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    _header(frame, layout, QStringLiteral("Последний шаг: папка для сканов"),
            QStringLiteral("Программа будет сама забирать из неё новые файлы."), Role::Primary);
    QLabel* instructions = make_label(
        frame, QStringLiteral("1.  На сканере (или МФУ) включите режим «Сканировать в папку».\n"
                              "2.  Укажите здесь ту же папку — можно оставить предложенную.\n"
                              "3.  Дальше просто сканируйте: строки появятся в таблице сами."));
    instructions->setObjectName(QStringLiteral("instructions"));
    add_with_gaps(layout, instructions, 0, 16);
    const FolderPicker picker = _folder_picker(frame, QString::fromStdString(initial_folder));
    add_with_gaps(layout, picker.row, 0, 0);
    add_with_gaps(layout,
                  make_label(frame, QStringLiteral("Если такой папки ещё нет, она будет создана."),
                             0, Role::Secondary),
                  8, 0);
    QPushButton* use = make_button(frame, QStringLiteral("Готово, начать работу"), Role::Primary,
                                   Variant::Solid, QStringLiteral("use_folder_button"));
    add_with_gaps(layout, use, 18, 0);
    QLabel* error = make_error_label(frame);
    add_with_gaps(layout, error, 16, 0, Place::Fill);
    // Without on_back there is no way back, and the stretch takes the space the link would have
    // used.
    if (on_back) {
        add_back_link(frame, layout, std::move(on_back));
    } else {
        layout->addStretch(1);
    }

    QObject::connect(use, &QPushButton::clicked, frame,
                     [field = picker.field, error, on_use_folder = std::move(on_use_folder)] {
                         // Unlike the settings save step, the text goes to _prepare_folder
                         // untrimmed, and an empty field is not treated as "switch off" here.
                         const PreparedFolder folder = _prepare_folder(field->text());
                         if (!folder.path) {
                             error->setText(folder.message);
                             return;
                         }
                         error->clear();
                         if (on_use_folder) on_use_folder(native_text(*folder.path).toStdString());
                     });
    // This screen's controller can only show errors.
    return {frame, FolderStepController{error_writer(error)}};
}

StatusScreen build_status_frame(QWidget* container, Action on_open_settings, Action on_help,
                                Action on_logout, const std::string& scan_folder,
                                const std::string& tables_folder, const StatusLinks& links) {
    QWidget* frame = make_screen_frame(container, 20);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());

    // The top row holds the badge on the left and the three buttons on the right.
    auto* top = new QWidget(frame);
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* badge = new BadgeLabel(top);
    badge->setObjectName(QStringLiteral("status_badge"));
    badge->setFont(font_base_bold());
    // The first row ("connecting") is shown until the first set_status call.
    show_badge(badge, STATUS_BADGES[0]);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    // The free space between badge and buttons never closes up entirely.
    row->addSpacing(8);
    // The stretch takes any spare width between the badge and the buttons, keeping the buttons at
    // the right.
    row->addStretch(1);
    QPushButton* help = make_button(top, QStringLiteral("Как пользоваться"), Role::Primary,
                                    Variant::Outline, QStringLiteral("help_button"));
    QPushButton* settings = make_button(top, QStringLiteral("Настройки"), Role::Secondary,
                                        Variant::Outline, QStringLiteral("settings_button"));
    QPushButton* logout = make_button(top, QStringLiteral("Выход"), Role::Danger, Variant::Outline,
                                      QStringLiteral("logout_button"));
    row->addWidget(help);
    row->addSpacing(8);
    row->addWidget(settings);
    row->addSpacing(8);
    row->addWidget(logout);
    layout->addWidget(top);

    QLabel* folder = make_label(frame,
                                status_folder_text(QString::fromStdString(scan_folder),
                                                   QString::fromStdString(tables_folder)),
                                0, Role::Secondary);
    folder->setObjectName(QStringLiteral("folder_label"));
    // A long folder path may be cut at the right edge, but never widens the window.
    folder->setMinimumWidth(1);
    // The folder becomes a link only when there is both a folder to open and a callback. Otherwise
    // the plain text stays, including the "no folder chosen" message.
    if (links.on_open_scan_folder && !scan_folder.empty()) {
        folder->setTextFormat(Qt::RichText);
        folder->setText(status_folder_html(QString::fromStdString(scan_folder),
                                           QString::fromStdString(tables_folder)));
        // The link is reachable by mouse and keyboard, but the text itself cannot be selected.
        folder->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        folder->setToolTip(QStringLiteral("Открыть папку со сканами"));
        QObject::connect(folder, &QLabel::linkActivated, frame,
                         [open = links.on_open_scan_folder](const QString&) { open(); });
    }
    add_with_gaps(layout, folder, 8, 12);
    // The row is added only when at least one of its links exists, so the layout gains no empty
    // row.
    if (links.on_open_tables || links.on_open_log) add_links_row(frame, layout, links);

    // Fifteen lines is the preferred height. Stretch factor 1 on the next layout line gives the
    // log all remaining height.
    auto* log = new LinesPlainTextEdit(15, frame);
    log->setObjectName(QStringLiteral("log_widget"));
    log->setFont(font_mono());
    log->setReadOnly(true);
    log->setContextMenuPolicy(Qt::NoContextMenu);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Word-boundary-or-anywhere wrapping breaks long paths with no spaces too, so the log never
    // scrolls sideways.
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    show_scroll_bar_on_hover(log);
    layout->addWidget(log, 1);

    connect_action(help, frame, std::move(on_help));
    connect_action(settings, frame, std::move(on_open_settings));
    connect_action(logout, frame, std::move(on_logout));

    StatusScreen screen;
    screen.frame = frame;
    screen.log_widget = log;
    // Only the badge changes with the status. An unknown status shows the first row.
    screen.set_status = [badge = QPointer<QLabel>(badge)](const std::string& value) {
        if (badge) show_badge(badge, badge_for(value));
    };
    return screen;
}

// The same fallback applies as for the badge: an unknown status gets the warning role of
// "connecting".
Role status_role(const std::string& status) {
    return badge_for(status).role;
}

// Trimming the padded text leaves the sign first. For "online", "  ●  Слежу за папкой  " becomes
// "●  Слежу за папкой", and mid(1) plus a second trim gives "Слежу за папкой".
QString status_words(const std::string& status) {
    QString words = QString::fromUtf8(badge_for(status).text).trimmed();
    // "●  Слежу за папкой" without its sign.
    return words.mid(1).trimmed();
}

// A null widget makes this a no-op, so callers may log before the status screen exists.
void append_log(QPlainTextEdit* log_widget, const std::string& line) {
    if (!log_widget) return;
    // A separate cursor appends at the end without moving the user's cursor or selection in the
    // widget.
    QTextCursor cursor(log_widget->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(line) + QLatin1Char('\n'));
    QScrollBar* bar = log_widget->verticalScrollBar();
    // The log jumps to the newest line after every append, even if the user had scrolled up.
    bar->setValue(bar->maximum());
}

// Account, folder and toggles sit on one screen, with one error label shared below them.
FormScreen<SettingsController> build_settings_frame(QWidget* container, const std::string& email,
                                                    const std::string& initial_folder,
                                                    TextAction on_save_folder,
                                                    Action on_change_password, Action on_logout,
                                                    Action on_back,
                                                    const SettingsToggles& toggles) {
    QWidget* frame = make_screen_frame(container, 28);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    _header(frame, layout, QStringLiteral("Настройки"), QString(), Role::Primary);
    add_with_gaps(
        layout, make_account_box(frame, email, std::move(on_change_password), std::move(on_logout)),
        0, 14, Place::Fill);
    const FolderBox folder = make_folder_box(frame, initial_folder);
    add_with_gaps(layout, folder.box, 0, 14, Place::Fill);
    // The toggles appear only when the caller asks for them.
    if (toggles.shown) add_toggles(frame, layout, toggles);

    QLabel* error = make_error_label(frame);
    add_with_gaps(layout, error, 8, 0, Place::Fill);
    // The stretch pushes the separator and "Назад" to the bottom of the screen.
    layout->addStretch(1);
    add_with_gaps(layout, make_separator(frame), 12, 12, Place::Fill);
    QPushButton* back = make_button(frame, QStringLiteral("Назад"), Role::Secondary, Variant::Link,
                                    QStringLiteral("back_button"));
    add_with_gaps(layout, back, 0, 0);
    connect_action(back, frame, std::move(on_back));
    connect_save_step(frame, folder, error, std::move(on_save_folder));

    SettingsController controller;
    // The button's label is read once here and restored when busy ends. During the busy state it
    // reads "Перезапуск...".
    controller.set_busy = [save = QPointer<QPushButton>(folder.save),
                           save_text = folder.save->text()](bool busy) {
        set_button_busy(save, busy, QStringLiteral("Перезапуск..."), save_text);
    };
    controller.show_error = error_writer(error);
    return {frame, controller};
}

}  // namespace kalvido::gui
