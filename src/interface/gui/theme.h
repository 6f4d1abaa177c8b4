// The flat look: colour roles, drawing variants, fonts and the painted toggle switch.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace kalvido::gui {

// Screens name a role; only theme.cpp knows the colours.
enum class Role { Primary, Secondary, Success, Info, Warning, Danger, Light, Dark };

// How a role is drawn on a widget (see set_look).
enum class Variant {
    Solid,      // QPushButton filled with the role colour
    Outline,    // QPushButton with border and text in the role colour
    Link,       // QPushButton drawn as a hyperlink in the role colour
    Text,       // QLabel text in the role colour
    Inverse,    // QLabel filled with the role colour, light text
    Separator,  // QFrame line in the role colour
    Box,        // QGroupBox with border and caption in the role colour
};

QColor role_colour(Role role);
// "primary", "secondary", ...: the value of the widget's "role" property.
QString role_name(Role role);

// Tags the widget with role and variant and re-polishes it, so a change at run time
// (the status badge) is drawn at once.
void set_look(QWidget* widget, Role role, Variant variant);

// Font families: the named ones when installed, else an installed family with Cyrillic.
QString font_family();       // "Segoe UI" or a sans fallback
QString mono_font_family();  // "Consolas" or a monospace fallback
QFont font_base();           // FONT_BASE: 10 pt
QFont font_base_bold();      // FONT_BASE_BOLD: 10 pt bold
QFont font_header();         // FONT_HEADER: 15 pt bold
QFont font_mono();           // FONT_MONO: 9 pt monospace
QFont font_code();           // FONT_CODE: 18 pt bold monospace

// The application-wide style sheet generated from the role table.
QString theme_style_sheet();

// Selects the theme (Fusion base, palette, style sheet) and the fonts of widget kinds for
// the whole application. Called once, right after the main window is created.
void apply_global_style(QWidget* window);

// A check box drawn as a switch: rounded track, round knob, text on the right.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

}  // namespace kalvido::gui
