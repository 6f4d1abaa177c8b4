// One QApplication for the interface tests, themed like the program, and the test helpers.
#include "gui_support_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "interface/gui/theme.h"

namespace kalvido::testing {
namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Only an unset or empty QT_QPA_PLATFORM is replaced, so a platform chosen by whoever runs
        // the tests still wins. It has to be set before the QApplication is built, because the
        // platform plugin is picked during construction.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
        }
        if (!QApplication::instance()) {
            // QApplication keeps references to argc and argv for as long as it lives, so they are
            // statics rather than locals of SetUp.
            static int argc = 1;
            static char name[] = "test_interface";
            static char* argv[] = {name, nullptr};
            application_ = new QApplication(argc, argv);
        }
        // The global style is applied even when an application already existed, so every widget a
        // test builds carries the program's styling.
        gui::apply_global_style(nullptr);
    }

private:
    QApplication* application_ = nullptr;
};

// Registration happens during static initialisation, before main runs the tests; the variable
// exists only to make that call. Google Test takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Only buttons, line edits and labels are inspected by layout_faults; layouts' container widgets
// and anything else are ignored even when shown.
bool interactive(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QLabel*>(widget);
}

}  // namespace

Host::Host(int width, int height) {
    layout_ = new QVBoxLayout(&window_);
    // Zero margins let a placed frame fill the whole window, so frame coordinates measured by
    // tests match the frame's own margins.
    layout_->setContentsMargins(0, 0, 0, 0);
    window_.resize(width, height);
}

void Host::place(QWidget* frame) {
    layout_->addWidget(frame);
    window_.show();
    // Processing events lets the show and the layout pass finish, so geometry is final before a
    // test measures it.
    QApplication::processEvents();
}

void Host::resize(int width, int height) {
    window_.resize(width, height);
    // The new size reaches child layouts only through the event loop, hence the processEvents
    // after it.
    QApplication::processEvents();
}

std::vector<std::string> layout_faults(QWidget* frame) {
    std::vector<std::string> faults;
    const QRect bounds = frame->rect();
    std::vector<std::pair<QWidget*, QRect>> shown;
    // findChildren searches recursively, so widgets at any depth are checked, and each one's
    // rectangle is mapped into frame coordinates.
    for (QWidget* widget : frame->findChildren<QWidget*>()) {
        // isVisibleTo judges visibility relative to the frame, so the result does not depend on
        // whether the top-level window itself is shown.
        if (!widget->isVisibleTo(frame) || !interactive(widget)) continue;
        const QRect area(widget->mapTo(frame, QPoint(0, 0)), widget->size());
        const std::string name = widget->objectName().isEmpty()
                                     ? std::string(widget->metaObject()->className())
                                     : widget->objectName().toStdString();
        if (!bounds.contains(area)) faults.push_back(name + " leaves the frame");
        const QSize wanted = widget->minimumSizeHint();
        const auto* label = qobject_cast<const QLabel*>(widget);
        // A word-wrapped label may legitimately be narrower than one line of its text; for it the
        // height needed at its current width is checked instead of the width.
        const bool wraps = label && label->wordWrap();
        if (!wraps && wanted.isValid() && widget->width() < wanted.width()) {
            faults.push_back(name + " is narrower than its text");
        }
        if (wraps && widget->height() < widget->heightForWidth(widget->width())) {
            faults.push_back(name + " is cut off at the bottom");
        }
        if (widget->height() < wanted.height() && !wraps) {
            faults.push_back(name + " is lower than its text");
        }
        shown.emplace_back(widget, area);
    }
    // Each unordered pair is compared once, since j starts after i. A widget and its own ancestor
    // or descendant are skipped, because a child lies inside its parent by construction.
    for (size_t i = 0; i < shown.size(); ++i) {
        for (size_t j = i + 1; j < shown.size(); ++j) {
            QWidget* a = shown[i].first;
            QWidget* b = shown[j].first;
            if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
            if (shown[i].second.intersects(shown[j].second)) {
                faults.push_back(text_of(a->objectName() + QStringLiteral(" overlaps ") +
                                         b->objectName() + QLatin1Char('/') +
                                         QString::fromLatin1(b->metaObject()->className())));
            }
        }
    }
    return faults;
}

bool press_ctrl_a(QWidget* widget, int key) {
    // ShortcutOverride goes first so the widget can claim Ctrl+A before any shortcut does; the
    // carried text is the control character that Ctrl+A types.
    QKeyEvent override_event(QEvent::ShortcutOverride, key, Qt::ControlModifier,
                             QStringLiteral("\x01"));
    QApplication::sendEvent(widget, &override_event);
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier, QStringLiteral("\x01"));
    const bool handled = QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::ControlModifier, QStringLiteral("\x01"));
    QApplication::sendEvent(widget, &release);
    // Only the key press decides the result: it must be delivered and accepted. The release's
    // outcome is ignored.
    return handled && press.isAccepted();
}

std::string text_of(const QString& text) {
    return text.toStdString();
}

}  // namespace kalvido::testing
