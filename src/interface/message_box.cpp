// Information, error and question boxes over the main window, with a seam for tests.
#include "interface/message_box.h"

#include <utility>

#include <QMessageBox>
#include <QPushButton>

#include "interface/gui/theme.h"

namespace kalvido::app::message_box {
namespace {

// A function-local static, built on first use; while it holds a function, every box goes to it and
// no window opens.
Responder& responder() {
    static Responder instance;
    return instance;
}

QString qt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void show_notice(QWidget* parent, Kind kind, const std::string& title, const std::string& text) {
    // The responder sees a single "OK" button, and its answer is ignored.
    if (responder()) {
        responder()(Shown{kind, title, text, {"OK"}});
        return;
    }
    // NoButton followed by a custom OK lets the button take the theme's look. WindowModal blocks
    // input to the parent window, and OK as both default and escape button makes Enter, Escape and
    // closing all dismiss the box.
    QMessageBox box(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::Information,
                    qt(title), qt(text), QMessageBox::NoButton, parent);
    box.setWindowModality(Qt::WindowModal);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    gui::set_look(ok, gui::Role::Primary, gui::Variant::Solid);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

}  // namespace

void set_responder(Responder replacement) {
    responder() = std::move(replacement);
}

void information(QWidget* parent, const std::string& title, const std::string& text) {
    show_notice(parent, Kind::Information, title, text);
}

void error(QWidget* parent, const std::string& title, const std::string& text) {
    show_notice(parent, Kind::Error, title, text);
}

bool question(QWidget* parent, const std::string& title, const std::string& text,
              const std::string& cancel_text, const std::string& confirm_text) {
    if (responder()) {
        // The responder's answer is returned as is, with the buttons listed cancel first, as they
        // appear on screen.
        return responder()(Shown{Kind::Question, title, text, {cancel_text, confirm_text}});
    }
    QMessageBox box(QMessageBox::Question, qt(title), qt(text), QMessageBox::NoButton, parent);
    box.setWindowModality(Qt::WindowModal);
    // One role for both keeps them in the order given on every platform's button layout.
    QPushButton* cancel = box.addButton(qt(cancel_text), QMessageBox::ActionRole);
    QPushButton* confirm = box.addButton(qt(confirm_text), QMessageBox::ActionRole);
    gui::set_look(cancel, gui::Role::Secondary, gui::Variant::Solid);
    gui::set_look(confirm, gui::Role::Danger, gui::Variant::Solid);
    // Escape and the window's close button both land on the cancelling button.
    box.setEscapeButton(cancel);
    box.setDefaultButton(cancel);
    box.exec();
    // Compared by pointer: any outcome other than a press of the confirming button gives false.
    return box.clickedButton() == confirm;
}

}  // namespace kalvido::app::message_box
