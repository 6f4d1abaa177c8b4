// The flat look: one table of role colours, the style sheet drawn from it, the fonts with
// their fallbacks, and the painted toggle switch.
#include "interface/gui/theme.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace kalvido::gui {
namespace {

// Names the role as it appears in style sheet selectors and in set_look's "role" property, beside
// its colour in "#RRGGBB" form.
struct RoleEntry {
    Role role;
    const char* name;
    const char* colour;
};

// The single table behind role_colour, role_name and the per-role style rules. A role missing here
// gets TEXT_COLOUR, an empty name and no role rules.
constexpr RoleEntry ROLES[] = {
    {Role::Primary, "primary", "#2C3E50"}, {Role::Secondary, "secondary", "#95A5A6"},
    {Role::Success, "success", "#18BC9C"}, {Role::Info, "info", "#3498DB"},
    {Role::Warning, "warning", "#F39C12"}, {Role::Danger, "danger", "#E74C3C"},
    {Role::Light, "light", "#ECF0F1"},     {Role::Dark, "dark", "#7B8A8B"},
};

const char* const TEXT_COLOUR = "#212529";
const char* const FIELD_BORDER = "#CED4DA";
const char* const WINDOW_COLOUR = "#FFFFFF";

// Returns the words the selectors in role_rules expect. A value outside the listed cases falls
// back to "solid".
const char* variant_name(Variant variant) {
    switch (variant) {
        case Variant::Solid:
            return "solid";
        case Variant::Outline:
            return "outline";
        case Variant::Link:
            return "link";
        case Variant::Text:
            return "text";
        case Variant::Inverse:
            return "inverse";
        case Variant::Separator:
            return "separator";
        case Variant::Box:
            return "box";
    }
    return "solid";
}

// Produces "#RRGGBB"; alpha is dropped.
QString hex(const QColor& colour) {
    return colour.name(QColor::HexRgb);
}

// A colour mixed towards white: the faded look of disabled controls.
QColor faded(const QColor& colour, double amount = 0.45) {
    // Moves each channel the given share of the way to white. For example, red 44 (0.1725) at 0.45
    // becomes 0.1725 + 0.8275 × 0.45 ≈ 0.545, about 139. Alpha is not carried over; fromRgbF makes
    // the result opaque.
    return QColor::fromRgbF(colour.redF() + (1.0 - colour.redF()) * amount,
                            colour.greenF() + (1.0 - colour.greenF()) * amount,
                            colour.blueF() + (1.0 - colour.blueF()) * amount);
}

// The light grey roles are too pale for text on white; text takes a darker shade of them.
QColor text_shade(Role role) {
    // darker(135) divides the brightness by 1.35. Warning is darkened less (1.15); every other
    // role keeps its own colour for text.
    const QColor colour = role_colour(role);
    if (role == Role::Secondary || role == Role::Light) return colour.darker(135);
    if (role == Role::Warning) return colour.darker(115);
    return colour;
}

// Emits every variant's rules for one role. Each selector needs both the "role" and "variant"
// properties, so only widgets given a look by set_look match. Widgets without them fall back to
// the plain rules in theme_style_sheet.
QString role_rules(const RoleEntry& entry) {
    const Role role = entry.role;
    const QString name = QString::fromLatin1(entry.name);
    const QColor colour = role_colour(role);
    const QString c = hex(colour);
    const QString hover = hex(colour.darker(112));
    const QString pressed = hex(colour.darker(128));
    const QString focus_ring = hex(colour.darker(150));
    const QString disabled = hex(faded(colour));
    const QString text = hex(text_shade(role));
    const QString text_hover = hex(text_shade(role).darker(125));
    // On the pale Light fill, white would not read, so filled Light widgets use the dark text
    // colour.
    const QString on_colour =
        role == Role::Light ? QString::fromLatin1(TEXT_COLOUR) : QStringLiteral("#FFFFFF");
    QString css;
    // %1 is the role name and %2 the variant word. Both are filled per variant below.
    const QString button = QStringLiteral("QPushButton[role=\"%1\"][variant=\"%2\"]");
    const QString solid = button.arg(name, QStringLiteral("solid"));
    css += solid + QStringLiteral(" { background-color: %1; border: 1px solid %1; color: %2; }\n")
                       .arg(c, on_colour);
    css +=
        solid + QStringLiteral(":hover { background-color: %1; border-color: %1; }\n").arg(hover);
    css += solid +
           QStringLiteral(":pressed { background-color: %1; border-color: %1; }\n").arg(pressed);
    css += solid + QStringLiteral(":focus { border-color: %1; }\n").arg(focus_ring);
    // Disabled solid buttons keep white text on the faded fill, so the label stays readable.
    css += solid + QStringLiteral(
                       ":disabled { background-color: %1; border-color: %1; color: "
                       "#FFFFFF; }\n")
                       .arg(disabled);

    const QString outline = button.arg(name, QStringLiteral("outline"));
    css += outline + QStringLiteral(
                         " { background-color: transparent; border: 1px solid %1; "
                         "color: %2; padding: 5px 10px; }\n")
                         .arg(c, text);
    // Focus tints the button instead of thickening its border, so nothing shifts; hover and
    // press come later and win over it.
    css += outline + QStringLiteral(":focus { background-color: %1; border-color: %2; }\n")
                         .arg(hex(faded(colour, 0.9)), focus_ring);
    // On hover, the outline button fills with the role colour and switches to the text colour
    // meant for a filled background, the same as a solid button.
    css +=
        outline + QStringLiteral(":hover { background-color: %1; color: %2; }\n").arg(c, on_colour);
    css += outline + QStringLiteral(
                         ":pressed { background-color: %1; border-color: %1; "
                         "color: %2; }\n")
                         .arg(pressed, on_colour);
    css += outline + QStringLiteral(":disabled { border-color: %1; color: %1; }\n").arg(disabled);

    // Link buttons have no border or fill and align left, so they read as inline text. set_look
    // also gives them the pointing-hand cursor.
    const QString link = button.arg(name, QStringLiteral("link"));
    css += link + QStringLiteral(
                      " { background: transparent; border: none; color: %1; "
                      "padding: 2px 0px; text-align: left; }\n")
                      .arg(text);
    css += link +
           QStringLiteral(":hover { color: %1; text-decoration: underline; }\n").arg(text_hover);
    css += link + QStringLiteral(":pressed { color: %1; }\n").arg(hex(colour.darker(160)));
    css += link + QStringLiteral(":focus { text-decoration: underline; }\n");
    css += link + QStringLiteral(":disabled { color: %1; }\n").arg(disabled);

    // Inverse labels are filled badges in the role colour; text labels only recolour their text.
    css += QStringLiteral("QLabel[role=\"%1\"][variant=\"text\"] { color: %2; }\n").arg(name, text);
    css += QStringLiteral(
               "QLabel[role=\"%1\"][variant=\"inverse\"] { background-color: %2; "
               "color: %3; border-radius: 3px; }\n")
               .arg(name, c, on_colour);
    // Two attribute selectors make this rule more specific than the plain separator rule in
    // theme_style_sheet, so a separator with a role takes its role colour.
    css += QStringLiteral(
               "QFrame[role=\"%1\"][variant=\"separator\"] { background-color: %2; "
               "border: none; }\n")
               .arg(name, c);
    css += QStringLiteral("QGroupBox[role=\"%1\"][variant=\"box\"] { border: 1px solid %2; }\n")
               .arg(name, c);
    css += QStringLiteral("QGroupBox[role=\"%1\"][variant=\"box\"]::title { color: %2; }\n")
               .arg(name, text);
    return css;
}

// Returns the first wanted family, spelled as in the list, that has Cyrillic support, compared
// without case. Failing that, it returns the system font if that has Cyrillic, then any Cyrillic
// family. The system family is returned only when no family reports Cyrillic at all.
QString pick_family(const QStringList& wanted, bool fixed) {
    const QStringList installed = QFontDatabase::families(QFontDatabase::Cyrillic);
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) return family;
    }
    const QFont system =
        QFontDatabase::systemFont(fixed ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    if (installed.contains(system.family(), Qt::CaseInsensitive)) return system.family();
    return installed.isEmpty() ? system.family() : installed.front();
}

}  // namespace

// A role not in ROLES is drawn in TEXT_COLOUR.
QColor role_colour(Role role) {
    for (const RoleEntry& entry : ROLES) {
        if (entry.role == role) return QColor(QString::fromLatin1(entry.colour));
    }
    return QColor(QString::fromLatin1(TEXT_COLOUR));
}

// An empty name sets role to "", which matches no role selector.
QString role_name(Role role) {
    for (const RoleEntry& entry : ROLES) {
        if (entry.role == role) return QString::fromLatin1(entry.name);
    }
    return {};
}

// Style sheets do not re-evaluate property selectors on their own, so the unpolish/polish pair is
// needed. Without it, a widget already shown would keep its old look. The pointing-hand cursor set
// for Link is not removed when the variant changes away from it.
void set_look(QWidget* widget, Role role, Variant variant) {
    widget->setProperty("role", role_name(role));
    widget->setProperty("variant", QString::fromLatin1(variant_name(variant)));
    if (variant == Variant::Link) widget->setCursor(Qt::PointingHandCursor);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Each call queries the font database again; nothing is cached.
QString font_family() {
    return pick_family({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"),
                        QStringLiteral("Noto Sans"), QStringLiteral("Liberation Sans")},
                       false);
}

QString mono_font_family() {
    return pick_family({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                        QStringLiteral("Noto Sans Mono"), QStringLiteral("Liberation Mono")},
                       true);
}

QFont font_base() {
    QFont font(font_family());
    font.setPointSize(10);
    return font;
}

QFont font_base_bold() {
    QFont font = font_base();
    font.setBold(true);
    return font;
}

QFont font_header() {
    QFont font(font_family());
    font.setPointSize(15);
    font.setBold(true);
    return font;
}

// If the picked family cannot be used, the style hint steers Qt's substitute towards a fixed-width
// font.
QFont font_mono() {
    QFont font(mono_font_family());
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(9);
    return font;
}

QFont font_code() {
    QFont font(mono_font_family());
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(18);
    font.setBold(true);
    return font;
}

// The plain widget rules come first and the per-role rules are appended last. Those later rules
// are also more specific, so they override the plain QPushButton colours for widgets with a look.
QString theme_style_sheet() {
    const QString primary = hex(role_colour(Role::Primary));
    const QString light = hex(role_colour(Role::Light));
    QString css;
    css += QStringLiteral("QWidget { color: %1; }\n").arg(QString::fromLatin1(TEXT_COLOUR));
    css += QStringLiteral("QMainWindow, QDialog, QMessageBox { background-color: %1; }\n")
               .arg(QString::fromLatin1(WINDOW_COLOUR));
    // Buttons without a role: the theme's default (primary, solid).
    css += QStringLiteral(
               "QPushButton { background-color: %1; border: 1px solid %1; color: #FFFFFF; "
               "padding: 5px 12px; border-radius: 4px; min-height: 18px; }\n"
               "QPushButton:hover { background-color: %2; }\n"
               "QPushButton:pressed { background-color: %3; }\n"
               "QPushButton:focus { border-color: %4; }\n"
               "QPushButton:disabled { background-color: %5; border-color: %5; }\n")
               .arg(primary, hex(role_colour(Role::Primary).darker(112)),
                    hex(role_colour(Role::Primary).darker(128)),
                    hex(role_colour(Role::Primary).darker(170)),
                    hex(faded(role_colour(Role::Primary))));
    css += QStringLiteral(
               "QLineEdit { background-color: #FFFFFF; border: 1px solid %1; border-radius: 4px; "
               "padding: 4px 6px; selection-background-color: %2; selection-color: #FFFFFF; "
               "lineedit-password-character: 8226; }\n"
               "QLineEdit:hover { border-color: %3; }\n"
               "QLineEdit:focus { border: 1px solid %2; }\n"
               "QLineEdit:disabled { background-color: %4; color: %3; }\n")
               .arg(QString::fromLatin1(FIELD_BORDER), primary, hex(role_colour(Role::Secondary)),
                    light);
    // Frameless text edits (the help text) lose only the border; the white background and
    // selection colours still apply.
    css += QStringLiteral(
               "QPlainTextEdit, QTextEdit { background-color: #FFFFFF; border: 1px solid %1; "
               "border-radius: 4px; selection-background-color: %2; selection-color: #FFFFFF; }\n"
               "QTextEdit[frameless=\"true\"] { border: none; }\n")
               .arg(QString::fromLatin1(FIELD_BORDER), primary);
    css += QStringLiteral(
               "QGroupBox { border: 1px solid %1; border-radius: 4px; margin-top: 10px; }\n"
               "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; "
               "left: 10px; padding: 0px 4px; }\n"
               "QGroupBox[role=\"primary\"], QGroupBox[role=\"success\"] { font-weight: bold; }\n")
               .arg(QString::fromLatin1(FIELD_BORDER));
    // The default colour for separators that have no role rule.
    css += QStringLiteral("QFrame[variant=\"separator\"] { background-color: %1; border: none; }\n")
               .arg(hex(QColor(QString::fromLatin1(FIELD_BORDER))));
    css += QStringLiteral(
               "QMenu { background-color: #FFFFFF; border: 1px solid %1; padding: 4px 0px; }\n"
               "QMenu::item { padding: 5px 24px 5px 16px; }\n"
               "QMenu::item:selected { background-color: %2; color: #FFFFFF; }\n"
               "QMenu::item:disabled { color: %3; }\n"
               "QMenu::separator { height: 1px; background: %1; margin: 4px 8px; }\n")
               .arg(QString::fromLatin1(FIELD_BORDER), primary, hex(role_colour(Role::Secondary)));
    // Zero-height arrow buttons and transparent pages leave only the thin rounded handle visible.
    css +=
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; "
            "}\n"
            "QScrollBar::handle:vertical:hover { background: %2; }\n"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n")
            .arg(hex(role_colour(Role::Secondary)), hex(role_colour(Role::Dark)));
    css += QStringLiteral("QToolTip { background-color: %1; color: #FFFFFF; border: none; }\n")
               .arg(primary);
    for (const RoleEntry& entry : ROLES) css += role_rules(entry);
    return css;
}

// Uses Fusion when the platform provides it and otherwise keeps the current style. The palette,
// font and application style sheet are set in either case.
void apply_global_style(QWidget* window) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    // The palette starts from the standard palette of whichever style is now in use, and only the
    // listed roles are overridden.
    QPalette palette = QApplication::style()->standardPalette();
    const QColor white(QString::fromLatin1(WINDOW_COLOUR));
    const QColor text(QString::fromLatin1(TEXT_COLOUR));
    palette.setColor(QPalette::Window, white);
    palette.setColor(QPalette::Base, white);
    palette.setColor(QPalette::AlternateBase, role_colour(Role::Light));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Button, role_colour(Role::Light));
    palette.setColor(QPalette::Highlight, role_colour(Role::Primary));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, role_colour(Role::Info));
    QApplication::setPalette(palette);
    // Labels, buttons, fields, check boxes, menu buttons and box captions all take FONT_BASE
    // from the application font; box captions in primary or success are made bold by the
    // style sheet.
    QApplication::setFont(font_base());
    // Set on the application, the sheet reaches every widget, including dialogs and menus created
    // later.
    qApp->setStyleSheet(theme_style_sheet());
    if (window) {
        window->setFont(font_base());
        // Without auto-fill, the window would not paint its white Window palette colour behind
        // children.
        window->setAutoFillBackground(true);
    }
}

// Starts unchecked and takes keyboard focus. The fixed size policy makes layouts keep it at
// sizeHint.
ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setChecked(false);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

namespace {
// The track is 34×18 px, with an 8 px gap before the text.
constexpr int TRACK_WIDTH = 34;
constexpr int TRACK_HEIGHT = 18;
constexpr int TEXT_GAP = 8;
}  // namespace

// The width is track + gap + text + 4. For example, a 100 px text gives 146. The height is the
// larger of 22 and the text height + 4, leaving room for the 2 px focus ring.
QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    const int width = TRACK_WIDTH + TEXT_GAP + metrics.horizontalAdvance(text()) + 4;
    const int height = std::max(TRACK_HEIGHT + 4, metrics.height() + 4);
    return {width, height};
}

// Equal to sizeHint, so a layout never squeezes the switch and clips its text.
QSize ToggleSwitch::minimumSizeHint() const {
    return sizeHint();
}

// hovered_ only changes colours in paintEvent, so each change asks for a repaint.
void ToggleSwitch::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ToggleSwitch::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor on = role_colour(Role::Primary);
    const QColor off = role_colour(Role::Secondary);
    const bool enabled = isEnabled();

    // The half-pixel offsets put the 1 px pen on pixel centres for a crisp outline. The 2.5 px
    // left inset leaves room for the focus ring drawn 2 px outside the track.
    const QRectF track(2.5, (height() - TRACK_HEIGHT) / 2.0 + 0.5, TRACK_WIDTH - 1,
                       TRACK_HEIGHT - 1);
    const qreal radius = track.height() / 2.0;
    // The colour rules apply in order, each later one winning: base colours, then
    // checked-and-hovered lighter, then pressed, then faded when disabled.
    QColor border = isChecked() ? on : (hovered_ ? off.darker(130) : off);
    QColor fill = isChecked() ? on : QColor(Qt::white);
    if (isChecked() && hovered_) fill = border = on.lighter(130);
    if (isDown()) fill = border = isChecked() ? on.darker(130) : off.lighter(120);
    if (!enabled) {
        border = faded(border);
        fill = isChecked() ? faded(fill) : fill;
    }
    if (hasFocus()) {
        QPen ring(role_colour(Role::Info), 2);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);

    // With an 18 px track, the drawn track is 17 px high, so the knob is 11 px and sits 3 px
    // inside the track on each side.
    const qreal knob = track.height() - 6;
    // Checked puts the knob at the right end of the track and unchecked at the left.
    const qreal knob_x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    QColor knob_colour = isChecked() ? QColor(Qt::white) : border;
    // A disabled, unchecked knob uses the faded off colour rather than the faded border.
    if (!enabled && !isChecked()) knob_colour = faded(off);
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob_colour);
    painter.drawEllipse(QRectF(knob_x, track.top() + 3, knob, knob));

    // The text uses the palette's WindowText when enabled and is painted directly, so the style
    // sheet's colour rules do not reach it.
    painter.setPen(enabled ? palette().color(QPalette::WindowText) : faded(off));
    painter.setFont(font());
    // The text fills the rest of the widget after the track and gap, centred vertically.
    const QRect text_rect(TRACK_WIDTH + TEXT_GAP, 0, width() - TRACK_WIDTH - TEXT_GAP, height());
    painter.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace kalvido::gui
