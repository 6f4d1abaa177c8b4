// Helpers of the interface tests: a themed host window and lookups by object name.
#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace kalvido::testing {

// A top-level window standing in for the application's content area.
class Host {
public:
    explicit Host(int width = 700, int height = 760);
    QWidget* container() { return &window_; }
    // Places the frame so that it fills the host, as the application does, and shows it.
    void place(QWidget* frame);
    void resize(int width, int height);

private:
    QWidget window_;
    QVBoxLayout* layout_;
};

template <typename T>
T* child(QWidget* root, const char* name) {
    T* widget = root->findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(widget, nullptr) << "no widget named " << name;
    return widget;
}

// Every widget of the frame that is shown, with the part of it outside the frame, or
// overlapping a sibling, described as text (empty when everything fits).
std::vector<std::string> layout_faults(QWidget* frame);

// Sends Ctrl+A to a widget the way a keyboard would (shortcut check first, then the key).
bool press_ctrl_a(QWidget* widget, int key = Qt::Key_A);

// Stored text of a widget as UTF-8, for readable failure messages.
std::string text_of(const QString& text);

}  // namespace kalvido::testing
