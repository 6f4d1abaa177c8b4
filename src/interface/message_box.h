// Information, error and question boxes over the main window, with a seam that lets tests
// answer them without a person and see what was shown.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kalvido::app::message_box {

enum class Kind { Information, Error, Question };

// What a box would show: its kind, title, text and button texts in their order.
struct Shown {
    Kind kind = Kind::Information;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
};

// Answers a box in place of the user: true means the confirming button of a question
// (information and error boxes ignore the answer).
using Responder = std::function<bool(const Shown& box)>;

// Replaces every box until reset; an empty function restores the real boxes.
void set_responder(Responder responder);

// Modal box with one "OK" button; returns when the user has closed it.
void information(QWidget* parent, const std::string& title, const std::string& text);
void error(QWidget* parent, const std::string& title, const std::string& text);

// Modal question with a cancelling button (secondary colour) and a confirming one (danger
// colour), in that order. True only when the user pressed the confirming button; closing
// the box counts as cancelling.
bool question(QWidget* parent, const std::string& title, const std::string& text,
              const std::string& cancel_text, const std::string& confirm_text);

}  // namespace kalvido::app::message_box
