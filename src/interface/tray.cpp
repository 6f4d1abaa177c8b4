// The tray icon, drawn from the program's icon with a dot in the status colour.
#include "interface/tray.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "interface/gui/gui.h"

namespace kalvido::app {
namespace {

constexpr int ICON_SIZE = 64;

// Builds the icon on a transparent square: the program's picture, or a rounded square in the
// primary colour when that picture is null, then the status dot at the bottom-right corner.
QIcon status_icon(const std::string& status) {
    QPixmap pixmap(ICON_SIZE, ICON_SIZE);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QImage picture = gui::app_icon(ICON_SIZE);
    if (!picture.isNull()) {
        painter.drawImage(QRect(0, 0, ICON_SIZE, ICON_SIZE), picture);
    } else {
        painter.setBrush(gui::role_colour(gui::Role::Primary));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRect(4, 4, ICON_SIZE - 8, ICON_SIZE - 8), 10, 10);
    }
    // The status dot, large enough to read at 16 pixels, with a light ring.
    const int dot = ICON_SIZE / 2;
    // For 64: dot is 32 and the spot starts at (31, 31), so it fills the bottom-right quarter.
    const QRect spot(ICON_SIZE - dot - 1, ICON_SIZE - dot - 1, dot, dot);
    painter.setPen(QPen(Qt::white, 4));
    painter.setBrush(gui::role_colour(gui::status_role(status)));
    painter.drawEllipse(spot);
    // The painter is ended before the pixmap becomes an icon, so the pixmap is no longer being
    // painted on.
    painter.end();
    return QIcon(pixmap);
}

// The action's connection uses the menu as its context, so it ends with the menu; an empty `run`
// makes the action do nothing.
QAction* add_action(QMenu* menu, const char* text, const char* name, std::function<void()> run) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setObjectName(QString::fromUtf8(name));
    QObject::connect(action, &QAction::triggered, menu, [run = std::move(run)] {
        if (run) run();
    });
    return action;
}

}  // namespace

bool tray_available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

Tray::Tray(Actions actions, bool with_icon) : menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("tray_menu"));
    add_action(menu_.get(), "Показать окно", "show_window_action", actions.show_window);
    menu_->addSeparator();
    add_action(menu_.get(), "Открыть Чеки.xlsx", "open_workbook_action", actions.open_workbook);
    add_action(menu_.get(), "Открыть папку со сканами", "open_scan_folder_action",
               actions.open_scan_folder);
    menu_->addSeparator();
    add_action(menu_.get(), "Выход", "quit_action", actions.quit);
    if (with_icon) {
        // Parented to the menu, so the icon is deleted when `menu_` is.
        icon_ = new QSystemTrayIcon(menu_.get());
        icon_->setContextMenu(menu_.get());
        QObject::connect(
            icon_, &QSystemTrayIcon::activated, menu_.get(),
            [show = actions.show_window](QSystemTrayIcon::ActivationReason why) {
                // Only a click or a double click shows the window; other activations, such as the
                // context menu, are left to Qt.
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
                    if (show) show();
                }
            });
    }
    // status_ starts empty, so this call always passes the equality check and gives the icon its
    // picture and tooltip before it is shown.
    set_status("connecting");
    if (icon_) icon_->show();
}

Tray::~Tray() = default;

void Tray::set_status(const std::string& status) {
    // The status is stored even when there is no icon, so status() still reports it; only a change
    // repaints the icon.
    if (status == status_) return;
    status_ = status;
    if (!icon_) return;
    icon_->setIcon(status_icon(status));
    icon_->setToolTip(QStringLiteral("Kalvido — ") + gui::status_words(status));
}

bool Tray::notify(const std::string& title, const std::string& text, bool warning) {
    if (!icon_) return false;
    // Shown for 15000 ms.
    icon_->showMessage(QString::fromStdString(title), QString::fromStdString(text),
                       warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 15000);
    return true;
}

}  // namespace kalvido::app
