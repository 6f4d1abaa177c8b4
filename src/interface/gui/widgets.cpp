// Widgets that every screen shares, and the checks and folder work behind them.
#include "interface/gui/widgets.h"

#include "interface/gui/widgets_detail.h"

#include <system_error>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>

#include "common/paths.h"
#include "common/text.h"
#include "settings/config.h"

namespace kalvido::gui {

using namespace detail;

namespace {

// Holds the home folder that overrides the system one; it stays empty until set_home_dir fills it.
// While empty, home_dir falls back to QDir::homePath. It is read by the default scan folder, the
// browse start folder and "~" expansion in _prepare_folder.
std::optional<std::filesystem::path>& home_override() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// The folder-chooser override starts as an empty std::function. While it is empty, the browse
// button opens QFileDialog; once set_folder_chooser stores one, that function is called instead.
FolderChooser& chooser_override() {
    static FolderChooser chooser;
    return chooser;
}

// The file-opener override starts as an empty function. When one is set, open_file returns its
// result instead of asking QDesktopServices.
FileOpener& opener_override() {
    static FileOpener opener;
    return opener;
}

// On Windows the path is built from the wide string, so characters outside the ANSI page survive.
// Elsewhere it is built from the UTF-8 bytes that toStdString produces.
std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(text.toStdString());
#endif
}

// Only the Windows branch trims whitespace from the system text; elsewhere the message is passed
// through as it is.
QString system_message(const std::error_code& error) {
#ifdef _WIN32
    // The system category's text is in the user's language; take it as the ANSI page gives it.
    return QString::fromLocal8Bit(error.message().c_str()).trimmed();
#else
    return QString::fromLocal8Bit(error.message().c_str());
#endif
}

// Right-click menu and Ctrl+A for one text field; lives as the field's child.
class FieldMenuFilter : public QObject {
public:
    // The filter is a child of its field, so Qt deletes it together with the field.
    // _add_context_menu installs one per field.
    explicit FieldMenuFilter(QLineEdit* field) : QObject(field), field_(field) {}

    // Events for any other object pass through untouched. Returning true consumes the event so the
    // field never sees it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != field_) return false;
        switch (event->type()) {
            // Only a right press opens the menu. A new menu is built each time and deletes itself
            // on close, so repeated clicks leave nothing behind. Consuming the press keeps the
            // field from handling that click.
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                if (mouse->button() != Qt::RightButton) return false;
                QMenu* menu = make_context_menu(field_, field_);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(mouse->globalPosition().toPoint());
                return true;
            }
            // Accepting the shortcut override makes Qt deliver Ctrl+A to the field as a key press
            // rather than to any application shortcut bound to the same keys.
            case QEvent::ShortcutOverride:
                if (is_select_all(static_cast<QKeyEvent*>(event))) {
                    event->accept();
                    return true;
                }
                return false;
            // The key press that follows the accepted override selects the whole text, for either
            // the Latin or the Cyrillic key.
            case QEvent::KeyPress:
                if (is_select_all(static_cast<QKeyEvent*>(event))) {
                    field_->selectAll();
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

private:
    // Keypad and group-switch flags are masked off, so a layout-switch modifier does not spoil the
    // match. Any other extra modifier fails it: Ctrl+Shift+A gives Control|Shift, which is not
    // Control, so the result is false.
    static bool is_select_all(const QKeyEvent* key) {
        const Qt::KeyboardModifiers modifiers =
            key->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
        // With the Russian layout active the same key reports "Ф" on some systems.
        constexpr int CYRILLIC_EF = 0x0424;
        return modifiers == Qt::ControlModifier &&
               (key->key() == Qt::Key_A || key->key() == CYRILLIC_EF);
    }

    // Non-owning pointer: the field owns the filter, not the other way round.
    QLineEdit* field_;
};

// A label that wraps at its maximum width. Layouts ask for the height at the width of their
// cell, which can be wider than the label will ever be; the height must be that of the
// narrower lines.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The width is clamped to the label's maximum before measuring. For example, an 800 px cell
    // with a 560 px maximum is measured at 560, so the height matches the lines actually drawn.
    int heightForWidth(int width) const override {
        return QLabel::heightForWidth(std::min(width, maximumWidth()));
    }
};

// Polishing first applies the style sheet, so the measured font is the one the widget will paint
// with.
QFont widget_font(QWidget* widget) {
    widget->ensurePolished();
    return widget->font();
}

}  // namespace

// A program running beside its files takes the icon from program.path. The installed case checks
// the executable's folder first, then the shared data folder.
std::filesystem::path icon_path() {
    const config::ProgramDir program = config::program_dir();
    if (program.beside_executable) return program.path / ICON_FILE_NAME;
    // An installed program: beside the executable on Windows, in the shared data folder of
    // its prefix (/usr/share/kalvido) elsewhere.
    const std::filesystem::path executable_dir = config::executable_dir();
    // The error_code overload does not throw; a failed check counts as "no file here".
    std::error_code missing;
    if (std::filesystem::is_regular_file(executable_dir / ICON_FILE_NAME, missing)) {
        return executable_dir / ICON_FILE_NAME;
    }
    // This path is returned without a check; app_icon tests whether it exists before loading.
    return executable_dir.parent_path() / "share" / "kalvido" / ICON_FILE_NAME;
}

// Returns a null image when the file is missing or cannot be loaded, so callers test isNull.
QImage app_icon(int size) {
    const std::filesystem::path path = icon_path();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    QImage image;
    if (!image.load(native_text(path)) || image.isNull()) return {};
    // The factor is the whole-number ratio of image width to the requested size, at least 1; a
    // size of zero or less keeps the original. For example, 136 px at size 34 gives factor 4 and a
    // 34 px result, while 100 px gives factor 2 and a 50 px result.
    const int factor = std::max(1, size > 0 ? image.width() / size : 1);
    if (factor <= 1) return image;
    // Keep every factor-th pixel from the first, as a plain subsample (no smoothing).
    const int width = (image.width() + factor - 1) / factor;
    const int height = (image.height() + factor - 1) / factor;
    // Converting to ARGB32 lets each scan line be read as an array of QRgb values.
    QImage source = image.convertToFormat(QImage::Format_ARGB32);
    QImage shrunk(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y * factor));
        auto* out = reinterpret_cast<QRgb*>(shrunk.scanLine(y));
        for (int x = 0; x < width; ++x) out[x] = in[x * factor];
    }
    return shrunk;
}

std::filesystem::path home_dir() {
    if (home_override()) return *home_override();
    return to_path(QDir::homePath());
}

// Passing nullopt removes the override and restores the system home folder.
void set_home_dir(std::optional<std::filesystem::path> folder) {
    home_override() = std::move(folder);
}

void set_folder_chooser(FolderChooser chooser) {
    chooser_override() = std::move(chooser);
}

void set_file_opener(FileOpener opener) {
    opener_override() = std::move(opener);
}

// Returns the override's answer or whether openUrl succeeded; the file path is turned into a file
// URL first.
bool open_file(const std::filesystem::path& file) {
    if (const FileOpener& opener = opener_override()) return opener(file);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(native_text(file)));
}

// make_preferred turns separators into backslashes on Windows and changes nothing on POSIX.
QString native_text(const std::filesystem::path& path) {
    std::filesystem::path native = path;
    native.make_preferred();
#ifdef _WIN32
    return QString::fromStdWString(native.wstring());
#else
    return QString::fromStdString(native.string());
#endif
}

// The text goes through UTF-8 so that common::trim decides what counts as surrounding whitespace.
// The view points into utf8, which lives until the return.
QString trimmed(const QString& text) {
    const std::string utf8 = text.toStdString();
    const std::string_view kept = common::trim(utf8);
    return QString::fromUtf8(kept.data(), static_cast<qsizetype>(kept.size()));
}

// A gap of zero or less adds no spacing. Place::Left keeps the widget at its own width, aligned
// left, instead of letting it fill the row.
void add_with_gaps(QBoxLayout* layout, QWidget* widget, int above, int below, Place place) {
    if (above > 0) layout->addSpacing(above);
    if (place == Place::Left) {
        layout->addWidget(widget, 0, Qt::AlignLeft);
    } else {
        layout->addWidget(widget);
    }
    if (below > 0) layout->addSpacing(below);
}

// The text width is the average character width times chars. For line edits and push buttons, the
// style then adds its frame and padding. For example, 7 px × 34 chars gives 238 px, plus text
// margins and 4 px, before the style's frame.
int width_in_chars(QWidget* widget, int chars) {
    const QFontMetrics metrics(widget_font(widget));
    const int text_width = metrics.averageCharWidth() * chars;
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        // The style frame width counts only when the field draws a frame.
        option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(
                                                   QStyle::PM_DefaultFrameWidth, &option, field)
                                             : 0;
        const QMargins margins = field->textMargins();
        // QLineEdit keeps 2 pixels on each side of the text besides its frame.
        const QSize inner(text_width + margins.left() + margins.right() + 4, metrics.height());
        return field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, inner, field).width();
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()
            ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(text_width, metrics.height()),
                               button)
            .width();
    }
    // Any other widget gets the bare text width.
    return text_width;
}

// Builds a 1 px line that stretches horizontally. The style sheet colours it through the variant
// and role properties. Without a role, only the variant property is set.
QWidget* make_separator(QWidget* parent, std::optional<Role> role) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (role) {
        set_look(line, *role, Variant::Separator);
    } else {
        line->setProperty("variant", QStringLiteral("separator"));
    }
    return line;
}

QLabel* make_label(QWidget* parent, const QString& text, int wrap, std::optional<Role> role) {
    // A WrappingLabel is used only when wrap is positive; that value also becomes its maximum
    // width.
    QLabel* label = wrap > 0 ? new WrappingLabel(text, parent) : new QLabel(text, parent);
    // Plain text keeps markup-like characters in user text from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (wrap > 0) {
        label->setWordWrap(true);
        label->setMaximumWidth(wrap);
    }
    if (role) set_look(label, *role, Variant::Text);
    return label;
}

void detail::_header(QWidget* parent, QBoxLayout* layout, const QString& title,
                     const QString& subtitle, Role accent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("header"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The icon is subsampled toward 34 px. If no icon file exists, the header has neither picture
    // nor the 12 px gap.
    const QImage icon = app_icon(34);
    if (!icon.isNull()) {
        auto* picture = new QLabel(header);
        picture->setObjectName(QStringLiteral("header_icon"));
        // The label holds its own copy of the pixmap for as long as it exists.
        picture->setPixmap(QPixmap::fromImage(icon));
        picture->setFixedSize(icon.size());
        row->addWidget(picture, 0, Qt::AlignVCenter);
        row->addSpacing(12);
    }
    auto* texts = new QVBoxLayout();
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    auto* title_label = make_label(header, title);
    title_label->setObjectName(QStringLiteral("header_title"));
    title_label->setFont(font_header());
    texts->addWidget(title_label);
    // The subtitle, drawn in the secondary colour, and its 2 px gap appear only when the subtitle
    // is non-empty.
    if (!subtitle.isEmpty()) {
        auto* subtitle_label = make_label(header, subtitle, 0, Role::Secondary);
        subtitle_label->setObjectName(QStringLiteral("header_subtitle"));
        subtitle_label->setFont(font_base());
        texts->addSpacing(2);
        texts->addWidget(subtitle_label);
    }
    row->addLayout(texts, 1);
    column->addLayout(row);
    column->addSpacing(12);
    // An accent-coloured line sits 12 px below the title row, and the whole header keeps 16 px of
    // space below it.
    QWidget* line = make_separator(header, accent);
    line->setObjectName(QStringLiteral("header_line"));
    column->addWidget(line);

    add_with_gaps(layout, header, 0, 16, Place::Fill);
}

// The caller takes ownership of the returned menu. FieldMenuFilter marks it delete-on-close.
QMenu* make_context_menu(QLineEdit* field, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("field_menu"));
    menu->setTearOffEnabled(false);
    // The field's own clipboard operations: exactly what its keyboard shortcuts do
    // (a masked field neither cuts nor copies).
    menu->addAction(QStringLiteral("Вырезать"), field, &QLineEdit::cut);
    menu->addAction(QStringLiteral("Копировать"), field, &QLineEdit::copy);
    menu->addAction(QStringLiteral("Вставить"), field, &QLineEdit::paste);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Выделить всё"), field, &QLineEdit::selectAll);
    return menu;
}

// Turning off the built-in menu leaves the filter's right-press handler as the only menu shown on
// the field.
void detail::_add_context_menu(QLineEdit* field) {
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->installEventFilter(new FieldMenuFilter(field));
}

QLineEdit* detail::_password_field(QWidget* parent, QBoxLayout* layout) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("password_field"));
    field->setEchoMode(QLineEdit::Password);
    field->setFixedWidth(width_in_chars(field, 34));
    _add_context_menu(field);
    add_with_gaps(layout, field, 0, 0);

    auto* toggle = new ToggleSwitch(QStringLiteral("Показать пароль"), parent);
    toggle->setObjectName(QStringLiteral("show_password_switch"));
    // Using the field as the context object drops the connection once the field is destroyed.
    QObject::connect(toggle, &QAbstractButton::toggled, field, [field](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    add_with_gaps(layout, toggle, 6, 0);
    return field;
}

// A label goes first, then the field 6 px below it; a non-empty initial value is filled in.
QLineEdit* detail::_labeled_email(QWidget* parent, QBoxLayout* layout, const QString& initial) {
    add_with_gaps(layout, make_label(parent, QStringLiteral("Электронная почта:")), 0, 6);
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("email_field"));
    if (!initial.isEmpty()) field->setText(initial);
    field->setFixedWidth(width_in_chars(field, 38));
    _add_context_menu(field);
    add_with_gaps(layout, field, 0, 0);
    return field;
}

// Only requires a dot somewhere after the last "@". For example, "a@b" fails, and "a.b@c" fails
// because its only dot comes before the "@".
bool detail::_valid_email(const QString& text) {
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    return at >= 0 && text.mid(at + 1).contains(QLatin1Char('.'));
}

// Uses home/Documents when it is a folder, otherwise home itself, then appends
// DEFAULT_SCAN_DIR_NAME. A failed check counts as "not a folder".
std::filesystem::path detail::_default_scan_folder() {
    const std::filesystem::path home = home_dir();
    const std::filesystem::path documents = home / "Documents";
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory(documents, error) ? documents : home;
    return base / to_path(QString::fromUtf8(DEFAULT_SCAN_DIR_NAME));
}

// Returns the field and its row; the caller places the row in its own layout.
detail::FolderPicker detail::_folder_picker(QWidget* parent, const QString& initial) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* field = new QLineEdit(row);
    field->setObjectName(QStringLiteral("folder_field"));
    field->setText(initial.isEmpty() ? native_text(_default_scan_folder()) : initial);
    // Moving the cursor to 0 shows the start of a long path rather than its end.
    field->setCursorPosition(0);
    field->setFixedWidth(width_in_chars(field, 44));
    _add_context_menu(field);
    layout->addWidget(field);
    layout->addSpacing(8);

    auto* browse = new QPushButton(QStringLiteral("Обзор…"), row);
    browse->setObjectName(QStringLiteral("browse_button"));
    set_look(browse, Role::Secondary, Variant::Outline);
    layout->addWidget(browse);
    layout->addStretch(1);

    // The dialog's start folder comes from the typed text. An existing folder gives its absolute
    // path. Any other non-empty text gives home. Empty text leaves the start empty.
    QObject::connect(browse, &QPushButton::clicked, field, [field] {
        const QString text = trimmed(field->text());
        QString start;
        if (!text.isEmpty()) {
            const QFileInfo info(text);
            start = info.isDir() ? info.absoluteFilePath() : native_text(home_dir());
        }
        const QString title = QStringLiteral("Выберите папку для сканов");
        QWidget* owner = field->window();
        const FolderChooser& chooser = chooser_override();
        const QString picked = chooser ? chooser(owner, title, start)
                                       : QFileDialog::getExistingDirectory(
                                             owner, title, start, QFileDialog::ShowDirsOnly);
        // A cancelled choice returns empty and leaves the field unchanged; a chosen folder is
        // shown with native separators.
        if (!picked.isEmpty()) field->setText(QDir::toNativeSeparators(picked));
    });
    return {field, row};
}

// Returns either a folder with an empty message, or no folder with a message for the user, never
// both.
detail::PreparedFolder detail::_prepare_folder(const QString& text) {
    QString typed = trimmed(text);
    if (typed.isEmpty()) {
        return {std::nullopt, QStringLiteral("Укажите папку, в которую сканер сохраняет файлы.")};
    }
    const std::filesystem::path raw = common::expand_home(typed.toStdString(), home_dir());
    // Unify separators and drop repeated ones, a trailing one and "." parts; ".." stays,
    // since resolving it without the file system could change which folder is meant.
    std::filesystem::path folder = raw.root_path();
    // Parts are iterated after the root. For example, "/data//scans/./x/" yields data, scans, ".",
    // x and an empty trailing part, and rebuilds to "/data/scans/x".
    for (const std::filesystem::path& part : raw.relative_path()) {
        if (part.empty() || part == ".") continue;
        folder /= part;
    }
    // Text made only of "." parts, such as "./", becomes ".".
    if (folder.empty()) folder = ".";
    folder.make_preferred();

    std::error_code error;
    // A folder that already exists is not an error; only a real failure fills error, and its
    // system text is shown.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return {std::nullopt, QStringLiteral("Не удалось создать папку: ") + system_message(error)};
    }
    // This catches a path that exists as something other than a folder when creation reported no
    // error.
    if (!std::filesystem::is_directory(folder, error)) {
        return {std::nullopt, QStringLiteral("Это не папка. Выберите папку кнопкой «Обзор…».")};
    }
    return {folder, QString()};
}

}  // namespace kalvido::gui

namespace kalvido::gui {
namespace {

// Shows the vertical scroll bar only while the pointer is over the area and hides it when the
// pointer leaves.
class HoverScrollBarFilter : public QObject {
public:
    explicit HoverScrollBarFilter(QAbstractScrollArea* area) : QObject(area), area_(area) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == area_) {
            if (event->type() == QEvent::Enter) {
                area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            } else if (event->type() == QEvent::Leave) {
                area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            }
        }
        // Never consumes an event; it only switches the policy.
        return false;
    }

private:
    QAbstractScrollArea* area_;
};

}  // namespace

// Returns a frame with equal margins and no spacing; the caller puts it where it belongs.
QWidget* make_screen_frame(QWidget* container, int margin) {
    auto* frame = new QWidget(container);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    return frame;
}

QPushButton* make_button(QWidget* parent, const QString& text, Role role, Variant variant,
                         const QString& object_name) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    // Turning off default and auto-default keeps Enter in a dialog from pressing this button.
    button->setAutoDefault(false);
    button->setDefault(false);
    set_look(button, role, variant);
    return button;
}

void add_back_link(QWidget* parent, QBoxLayout* layout, std::function<void()> on_back) {
    // The stretch pushes the separator and the back link to the bottom of the screen.
    layout->addStretch(1);
    add_with_gaps(layout, make_separator(parent), 16, 12, Place::Fill);
    QPushButton* back = make_button(parent, QStringLiteral("Назад"), Role::Secondary, Variant::Link,
                                    QStringLiteral("back_button"));
    // The callback is moved into the slot. An empty function makes the click do nothing.
    QObject::connect(back, &QPushButton::clicked, back, [on_back = std::move(on_back)] {
        if (on_back) on_back();
    });
    add_with_gaps(layout, back, 0, 0);
}

void show_scroll_bar_on_hover(QAbstractScrollArea* area) {
    // Both bars start hidden; the filter only ever turns the vertical one back on, so the
    // horizontal bar stays off.
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->installEventFilter(new HoverScrollBarFilter(area));
}

QLabel* make_error_label(QWidget* parent) {
    // Starts empty, wraps at 560 px and uses the danger colour.
    QLabel* label = make_label(parent, QString(), 560, Role::Danger);
    label->setObjectName(QStringLiteral("error_label"));
    return label;
}

// Writes into the error label while the screen exists; a late call after it is gone is dropped.
std::function<void(const std::string&)> error_writer(QLabel* label) {
    // The QPointer becomes null once the label is deleted, which is how a late write is skipped.
    return [label = QPointer<QLabel>(label)](const std::string& text) {
        if (label) label->setText(QString::fromStdString(text));
    };
}

void set_button_busy(QPushButton* button, bool busy, const QString& busy_text,
                     const QString& idle_text) {
    // A null button is ignored. Disabling it while busy blocks a second click until idle restores
    // both the state and the text.
    if (!button) return;
    button->setEnabled(!busy);
    button->setText(busy ? busy_text : idle_text);
}

}  // namespace kalvido::gui
