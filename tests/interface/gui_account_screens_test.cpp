// Account screens: input checks in their order, what reaches the callbacks, busy forms and
// the code step.
#include <optional>
#include <tuple>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "gui_support_test.h"
#include "interface/gui/gui.h"

namespace kalvido::gui {
namespace {

using kalvido::testing::child;
using kalvido::testing::Host;
using Call = std::tuple<std::string, std::string, std::string>;

// Every account form reports its checks in the shared error_label.
QString error_text(QWidget* frame) {
    return child<QLabel>(frame, "error_label")->text();
}

// Each of the welcome frame's two buttons fires only its own callback. The frame has no error
// label and no back button.
TEST(WelcomeScreen, EachButtonCallsItsAction) {
    Host host;
    int registered = 0;
    int logged_in = 0;
    QWidget* frame = build_welcome_frame(
        host.container(), [&] { ++registered; }, [&] { ++logged_in; });
    host.place(frame);
    auto* register_button = child<QPushButton>(frame, "register_button");
    auto* login_button = child<QPushButton>(frame, "login_button");
    EXPECT_EQ(register_button->text(), QStringLiteral("Зарегистрироваться"));
    EXPECT_EQ(login_button->text(), QStringLiteral("Войти"));
    register_button->click();
    // Comparing both counters at once catches a button that fired both callbacks.
    EXPECT_EQ(std::make_pair(registered, logged_in), std::make_pair(1, 0));
    login_button->click();
    EXPECT_EQ(std::make_pair(registered, logged_in), std::make_pair(1, 1));
    // A plain findChild returning null shows these widgets are absent, not just hidden.
    EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("error_label")), nullptr);
    EXPECT_EQ(frame->findChild<QPushButton*>(QStringLiteral("back_button")), nullptr);
}

// Registration and password change share the send and confirm steps.
class CodeFormTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter builds the registration frame when true and the reset frame with an empty
    // preset address when false. The callbacks only record what they receive, so tests see exactly
    // what passed the form's checks.
    void SetUp() override {
        auto on_send = [this](const std::string& email) { sent.push_back(email); };
        auto on_confirm = [this](const std::string& e, const std::string& c, const std::string& p) {
            confirmed.emplace_back(e, c, p);
        };
        auto on_back = [this] { ++backs; };
        screen = GetParam() ? build_register_frame(host.container(), on_send, on_confirm, on_back)
                            : build_reset_frame(host.container(), "", on_send, on_confirm, on_back);
        host.place(screen.frame);
        email = child<QLineEdit>(screen.frame, "email_field");
        code = child<QLineEdit>(screen.frame, "code_field");
        password = child<QLineEdit>(screen.frame, "password_field");
        send = child<QPushButton>(screen.frame, "send_button");
        confirm = child<QPushButton>(screen.frame, "confirm_button");
        resend = child<QPushButton>(screen.frame, "resend_button");
    }

    Host host;
    // FormScreen bundles the built frame with its controller, which the tests drive directly for
    // the code step, errors and busy state.
    FormScreen<CodeFormController> screen;
    QLineEdit* email = nullptr;
    QLineEdit* code = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* send = nullptr;
    QPushButton* confirm = nullptr;
    QPushButton* resend = nullptr;
    std::vector<std::string> sent;
    std::vector<Call> confirmed;
    int backs = 0;
};

// The address is trimmed, including a no-break space and an em space, before on_send gets it. An
// address with no dot after the @ and a blank-only entry are refused with the same error.
TEST_P(CodeFormTest, SendStepPassesTheTrimmedAddressOrRefusesIt) {
    const struct {
        const char* typed;
        std::optional<std::string> passed;
    } cases[] = {
        {"  user@mail.ru \t", std::string("user@mail.ru")},
        {"\u00a0user@mail.ru\u2003", std::string("user@mail.ru")},
        {"user@mail", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& entry : cases) {
        sent.clear();
        // A stale error is set before each case. A good send must clear it, and a refused one must
        // replace it.
        screen.controller.show_error("старая ошибка");
        email->setText(QString::fromUtf8(entry.typed));
        send->click();
        if (entry.passed) {
            EXPECT_EQ(sent, std::vector<std::string>{*entry.passed}) << entry.typed;
            EXPECT_TRUE(error_text(screen.frame).isEmpty());
        } else {
            EXPECT_TRUE(sent.empty()) << entry.typed;
            EXPECT_EQ(error_text(screen.frame), QStringLiteral("Введите корректный email."));
        }
    }
}

// The code is checked before the password. The password must have at least 6 characters after
// trimming, counted as characters, not bytes, so the 6-letter Cyrillic "пароль" passes. The code
// is passed trimmed with inner spaces kept (" 12 34 " becomes "12 34"), while the password is
// passed exactly as typed.
TEST_P(CodeFormTest, ConfirmStepChecksCodeThenPasswordLength) {
    screen.controller.show_code_step();
    const struct {
        const char* code;
        const char* password;
        const char* error;  // nullptr: accepted
        const char* passed_code;
    } cases[] = {
        {"", "12", "Введите код из письма.", nullptr},
        {"  \t", "secret1", "Введите код из письма.", nullptr},
        {"123", "  abcde  ", "Пароль должен быть не короче 6 символов.", nullptr},
        {"123", "пароль", nullptr, "123"},
        {" 12 34 ", "  abcdef ", nullptr, "12 34"},
        {"код", "\u00a0ab cd\u00a0", "Пароль должен быть не короче 6 символов.", nullptr},
    };
    // The address is set once with spaces; each accepted call must get it trimmed.
    email->setText(QStringLiteral(" user@mail.ru "));
    for (const auto& entry : cases) {
        confirmed.clear();
        code->setText(QString::fromUtf8(entry.code));
        password->setText(QString::fromUtf8(entry.password));
        confirm->click();
        if (entry.error) {
            EXPECT_TRUE(confirmed.empty()) << entry.code << "/" << entry.password;
            EXPECT_EQ(error_text(screen.frame), QString::fromUtf8(entry.error));
        } else {
            ASSERT_EQ(confirmed.size(), 1u) << entry.code << "/" << entry.password;
            EXPECT_EQ(confirmed[0], Call("user@mail.ru", entry.passed_code, entry.password));
            EXPECT_TRUE(error_text(screen.frame).isEmpty());
        }
    }
}

// Confirm reads the address field again and trims it, but does not test it: an edited, invalid
// address still reaches on_confirm.
TEST_P(CodeFormTest, ConfirmStepReadsTheEditedAddressWithoutTestingItAgain) {
    email->setText(QStringLiteral("user@mail.ru"));
    send->click();
    screen.controller.show_code_step();
    email->setText(QStringLiteral("  not an address "));
    code->setText(QStringLiteral("42"));
    password->setText(QStringLiteral("secret"));
    confirm->click();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(std::get<0>(confirmed[0]), "not an address");
}

// Making one step busy disables and relabels only that step's button. The other button, the resend
// link, the address field and back stay usable. Clearing busy restores each button's own label.
TEST_P(CodeFormTest, BusyDisablesOnlyTheChosenButton) {
    const QString confirm_text =
        GetParam() ? QStringLiteral("Создать аккаунт") : QStringLiteral("Сохранить новый пароль");
    EXPECT_EQ(confirm->text(), confirm_text);
    screen.controller.show_code_step();
    screen.controller.set_busy(CodeStep::Send, true);
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->text(), QStringLiteral("Секунду..."));
    EXPECT_TRUE(confirm->isEnabled());
    EXPECT_TRUE(resend->isEnabled());
    EXPECT_TRUE(email->isEnabled());
    EXPECT_TRUE(child<QPushButton>(screen.frame, "back_button")->isEnabled());

    // The send step still runs from the link while the send button is busy.
    email->setText(QStringLiteral("again@mail.ru"));
    // The resend link calls on_send with the current address even while the send button is busy.
    resend->click();
    EXPECT_EQ(sent, std::vector<std::string>{"again@mail.ru"});

    screen.controller.set_busy(CodeStep::Confirm, true);
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_EQ(confirm->text(), QStringLiteral("Секунду..."));
    screen.controller.set_busy(CodeStep::Send, false);
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(send->text(), QStringLiteral("Получить код на почту"));
    screen.controller.set_busy(CodeStep::Confirm, false);
    EXPECT_TRUE(confirm->isEnabled());
    EXPECT_EQ(confirm->text(), confirm_text);
}

// The code box stays hidden until show_code_step, even after a send. A second call neither adds a
// code field nor moves the box, and it focuses the code field. The box lies between the send
// button and the error label and is 56 px narrower than the send button's parent.
TEST_P(CodeFormTest, CodeStepAppearsOnceBetweenSendButtonAndErrorLabel) {
    auto* box = child<QWidget>(screen.frame, "code_box");
    auto* error = child<QLabel>(screen.frame, "error_label");
    // Activating the window lets focus be observed through focusWidget.
    host.container()->activateWindow();
    QApplication::processEvents();
    EXPECT_FALSE(box->isVisible());
    email->setText(QStringLiteral("user@mail.ru"));
    send->click();
    EXPECT_FALSE(box->isVisible());  // only the controller shows it

    screen.controller.show_code_step();
    QApplication::processEvents();
    const QRect first = box->geometry();
    // Focus is moved away first, so the check below shows that the repeat call puts it back on the
    // code field.
    email->setFocus();
    screen.controller.show_code_step();
    QApplication::processEvents();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->geometry(), first);
    EXPECT_EQ(screen.frame->findChildren<QLineEdit*>(QStringLiteral("code_field")).size(), 1);
    EXPECT_EQ(host.container()->focusWidget(), code);
    EXPECT_GE(box->geometry().top(), send->geometry().bottom());
    EXPECT_LE(box->geometry().bottom(), error->geometry().top());
    EXPECT_EQ(box->width(), send->parentWidget()->width() - 56);

    screen.controller.show_error("Неверный код");
    EXPECT_EQ(error->text(), QStringLiteral("Неверный код"));
    // An empty message clears the label.
    screen.controller.show_error("");
    EXPECT_TRUE(error->text().isEmpty());
}

// The letter line is hidden until show_letter. A second call replaces the path. The line sits
// above the code field and pushes it down, and the link hands the latest path to the file opener.
TEST_P(CodeFormTest, LetterLineAppearsOnlyWhenGivenAboveTheCodeAndOpensTheLatestLetter) {
    std::vector<std::filesystem::path> opened;
    // The replacement opener only records paths, so no file is really opened during the test.
    set_file_opener([&](const std::filesystem::path& file) {
        opened.push_back(file);
        return true;
    });
    auto* label = child<QLabel>(screen.frame, "letter_label");
    auto* link = child<QPushButton>(screen.frame, "letter_link");
    screen.controller.show_code_step();
    QApplication::processEvents();
    EXPECT_FALSE(label->isVisible());
    EXPECT_FALSE(link->isVisible());
    const int code_top = code->mapTo(screen.frame, QPoint(0, 0)).y();

    screen.controller.show_letter("/home/buh/.local/share/kalvido-server/outbox/1-1.eml");
    screen.controller.show_letter("/home/buh/.local/share/kalvido-server/outbox/2-1.eml");
    QApplication::processEvents();
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("Письмо с кодом сохранено в файл:"));
    EXPECT_EQ(link->text(), QStringLiteral("/home/buh/.local/share/kalvido-server/outbox/2-1.eml"));
    EXPECT_LT(link->mapTo(screen.frame, QPoint(0, 0)).y(),
              code->mapTo(screen.frame, QPoint(0, 0)).y());
    EXPECT_GT(code->mapTo(screen.frame, QPoint(0, 0)).y(), code_top)
        << "the line pushes the code down";
    link->click();
    // The opener is reset before the assertions, so a failing ASSERT cannot leave it installed for
    // later tests.
    set_file_opener({});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0],
              std::filesystem::path("/home/buh/.local/share/kalvido-server/outbox/2-1.eml"));
    EXPECT_TRUE(kalvido::testing::layout_faults(screen.frame).empty());
}

// Enter in any field starts neither step; only the buttons call the callbacks.
TEST_P(CodeFormTest, EnterStartsNothingAndBackCallsBack) {
    screen.controller.show_code_step();
    email->setText(QStringLiteral("user@mail.ru"));
    code->setText(QStringLiteral("1"));
    password->setText(QStringLiteral("secret"));
    for (QLineEdit* field : {email, code, password}) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(field, &enter);
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(confirmed.empty());
    child<QPushButton>(screen.frame, "back_button")->click();
    EXPECT_EQ(backs, 1);
}

// Every CodeFormTest runs once for registration (true) and once for reset (false), named after the
// screen.
INSTANTIATE_TEST_SUITE_P(RegisterAndReset, CodeFormTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Register" : "Reset"; });

TEST(ResetScreen, StartsWithTheGivenAddressAndHasNoHint) {
    Host host;
    // Empty callbacks are enough here because no button is pressed.
    auto screen = build_reset_frame(host.container(), "me@mail.ru", {}, {}, {});
    host.place(screen.frame);
    EXPECT_EQ(child<QLineEdit>(screen.frame, "email_field")->text(), QStringLiteral("me@mail.ru"));
    EXPECT_EQ(screen.frame->findChild<QLabel*>(QStringLiteral("password_hint")), nullptr);
    EXPECT_EQ(child<QLabel>(screen.frame, "header_title")->text(), QStringLiteral("Смена пароля"));

    Host other;
    auto registration = build_register_frame(other.container(), {}, {}, {});
    other.place(registration.frame);
    EXPECT_EQ(child<QLabel>(registration.frame, "password_hint")->text(),
              QStringLiteral("Не короче 6 символов. Запишите — он понадобится для входа на другом "
                             "компьютере."));
    EXPECT_TRUE(child<QLineEdit>(registration.frame, "email_field")->text().isEmpty());
}

class LoginTest : public ::testing::Test {
protected:
    // The login frame starts with a saved address. The login callback stores an empty third value
    // so both forms can share the Call tuple.
    void SetUp() override {
        screen = build_login_frame(
            host.container(), "saved@mail.ru",
            [this](const std::string& e, const std::string& p) { logins.emplace_back(e, p, ""); },
            [this](const std::string& e) { forgotten.push_back(e); }, [] {});
        host.place(screen.frame);
        email = child<QLineEdit>(screen.frame, "email_field");
        password = child<QLineEdit>(screen.frame, "password_field");
        login = child<QPushButton>(screen.frame, "login_button");
    }

    Host host;
    FormScreen<LoginController> screen;
    QLineEdit* email = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* login = nullptr;
    std::vector<Call> logins;
    std::vector<std::string> forgotten;
};

// At login the address is trimmed and must look valid. The password only has to be non-empty and
// is passed untrimmed: blanks and a single character both pass, since login has no length rule.
TEST_F(LoginTest, ChecksAddressAndNonEmptyPassword) {
    EXPECT_EQ(email->text(), QStringLiteral("saved@mail.ru"));
    const struct {
        const char* email;
        const char* password;
        bool accepted;
    } cases[] = {
        {" user@mail.ru ", " pass ", true},
        {"user@mail.ru", "   ", true},
        {"user@mail.ru", "", false},
        {"user@mail", "secret", false},
        {"", "", false},
        {"user@mail.ru", "1", true},
    };
    for (const auto& entry : cases) {
        logins.clear();
        email->setText(QString::fromUtf8(entry.email));
        password->setText(QString::fromUtf8(entry.password));
        login->click();
        if (entry.accepted) {
            ASSERT_EQ(logins.size(), 1u) << entry.email << "/" << entry.password;
            // The expected address is the typed one trimmed by QString::trimmed.
            EXPECT_EQ(logins[0], Call(QString::fromUtf8(entry.email).trimmed().toStdString(),
                                      entry.password, ""));
            EXPECT_TRUE(error_text(screen.frame).isEmpty());
        } else {
            EXPECT_TRUE(logins.empty()) << entry.email << "/" << entry.password;
            EXPECT_EQ(error_text(screen.frame), QStringLiteral("Введите почту и пароль."));
        }
    }
}

// Forgot passes the typed address trimmed but untested, even when empty or invalid, and leaves any
// shown error as it is.
TEST_F(LoginTest, ForgotPassesTheTypedAddressUntestedAndLeavesTheErrorAlone) {
    screen.controller.show_error("Неверный пароль");
    email->setText(QString());
    child<QPushButton>(screen.frame, "forgot_button")->click();
    email->setText(QStringLiteral("  not-an-address "));
    child<QPushButton>(screen.frame, "forgot_button")->click();
    EXPECT_EQ(forgotten, (std::vector<std::string>{"", "not-an-address"}));
    EXPECT_EQ(error_text(screen.frame), QStringLiteral("Неверный пароль"));
}

// Busy disables and relabels only the login button; forgot and the address field stay usable.
TEST_F(LoginTest, BusyFormOfTheLoginButton) {
    screen.controller.set_busy(true);
    EXPECT_FALSE(login->isEnabled());
    EXPECT_EQ(login->text(), QStringLiteral("Вход..."));
    EXPECT_TRUE(child<QPushButton>(screen.frame, "forgot_button")->isEnabled());
    EXPECT_TRUE(email->isEnabled());
    screen.controller.set_busy(false);
    EXPECT_TRUE(login->isEnabled());
    EXPECT_EQ(login->text(), QStringLiteral("Войти"));
}

}  // namespace
}  // namespace kalvido::gui
