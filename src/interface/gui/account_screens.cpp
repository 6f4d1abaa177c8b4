// The account screens: welcome, registration, sign-in and password change.
#include <initializer_list>

#include <memory>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "interface/gui/gui.h"
#include "interface/gui/widgets_detail.h"

namespace kalvido::gui {

using namespace detail;

namespace {

// toStdString yields UTF-8, and fromStdString reads UTF-8 back. Every callback here therefore
// receives UTF-8 text.
std::string utf8(const QString& text) {
    return text.toStdString();
}
QString from_utf8(const std::string& text) {
    return QString::fromStdString(text);
}

// The button is handed back through `button` so that the caller can connect its click. The box
// only lays the button out under the text, at a fixed width of 24 characters.
QGroupBox* make_box(QWidget* parent, const QString& caption, Role role, const QString& text,
                    QPushButton** button, const QString& button_text, const QString& button_name) {
    auto* box = new QGroupBox(caption, parent);
    set_look(box, role, Variant::Box);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(0);
    add_with_gaps(layout, make_label(box, text, 560), 0, 12, Place::Fill);
    *button = make_button(box, button_text, role, Variant::Solid, button_name);
    (*button)->setFixedWidth(width_in_chars(*button, 24));
    add_with_gaps(layout, *button, 0, 0);
    return box;
}

// What differs between registration and password change.
struct CodeFormTexts {
    QString title;
    QString subtitle;
    // The colour role of the screen's header.
    Role accent;
    QString password_label;
    // Whether the minimum-length hint appears under the password field. Registration sets it and
    // password change does not.
    bool with_hint;
    // The confirm button's label, which set_busy also restores after a busy spell.
    QString confirm_text;
};

// The widgets of the code box that the steps and the controller work with.
struct CodeBox {
    // The whole code section, hidden until show_code_step.
    QWidget* box = nullptr;
    // The row shown only by show_letter.
    QWidget* letter_row = nullptr;
    QLabel* letter_label = nullptr;
    QPushButton* letter_link = nullptr;
    QLineEdit* code = nullptr;
    QPushButton* resend = nullptr;
    // The password typed at the confirm step; it is new in both uses of the form.
    QLineEdit* password = nullptr;
    QPushButton* confirm = nullptr;
};

// Where the code letter lies (shown only by show_letter): a caption and the file as a link,
// in a row of their own so that the hidden row leaves no gap.
void add_letter_row(CodeBox& parts, QVBoxLayout* layout) {
    // The row is parented to the code box, so it appears only once both the box and the row are
    // shown.
    parts.letter_row = new QWidget(parts.box);
    auto* row_layout = new QVBoxLayout(parts.letter_row);
    // The 18-pixel gap above the caption sits in the row's own margin, not in the outer layout.
    // Hiding the row therefore removes the gap too.
    row_layout->setContentsMargins(0, 18, 0, 0);
    row_layout->setSpacing(2);
    parts.letter_label =
        make_label(parts.letter_row, QStringLiteral("Письмо с кодом сохранено в файл:"));
    parts.letter_label->setObjectName(QStringLiteral("letter_label"));
    row_layout->addWidget(parts.letter_label);
    parts.letter_link = make_button(parts.letter_row, QString(), Role::Primary, Variant::Link,
                                    QStringLiteral("letter_link"));
    // A long path is cut at the right edge rather than widening the window.
    parts.letter_link->setMinimumWidth(1);
    parts.letter_link->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row_layout->addWidget(parts.letter_link, 0, Qt::AlignLeft);
    // The row starts hidden; only show_letter reveals it, once a letter file exists.
    parts.letter_row->hide();
    layout->addWidget(parts.letter_row);
}

// The code box: hidden until the service has sent a code.
CodeBox add_code_box(QWidget* frame, QVBoxLayout* layout, const CodeFormTexts& texts) {
    // The order, top to bottom: letter row, code caption, code field, resend link, password
    // caption, password field, optional hint, confirm button.
    CodeBox parts;
    parts.box = new QWidget(frame);
    parts.box->setObjectName(QStringLiteral("code_box"));
    auto* box_layout = new QVBoxLayout(parts.box);
    box_layout->setContentsMargins(0, 0, 0, 0);
    box_layout->setSpacing(0);
    add_letter_row(parts, box_layout);
    add_with_gaps(box_layout, make_label(parts.box, QStringLiteral("Код из письма:")), 18, 6);
    parts.code = new QLineEdit(parts.box);
    parts.code->setObjectName(QStringLiteral("code_field"));
    parts.code->setFont(font_code());
    parts.code->setAlignment(Qt::AlignCenter);
    // The code field is centred and ten characters wide, sized for a short code rather than the
    // full row.
    parts.code->setFixedWidth(width_in_chars(parts.code, 10));
    _add_context_menu(parts.code);
    add_with_gaps(box_layout, parts.code, 0, 0);
    parts.resend = make_button(parts.box, QStringLiteral("Отправить код ещё раз"), Role::Secondary,
                               Variant::Link, QStringLiteral("resend_button"));
    add_with_gaps(box_layout, parts.resend, 6, 0);
    add_with_gaps(box_layout, make_label(parts.box, texts.password_label), 16, 6);
    parts.password = _password_field(parts.box, box_layout);
    if (texts.with_hint) {
        QLabel* hint = make_label(parts.box,
                                  QStringLiteral("Не короче %1 символов. Запишите — он понадобится "
                                                 "для входа на другом компьютере.")
                                      .arg(MIN_PASSWORD_LENGTH),
                                  520, Role::Secondary);
        hint->setObjectName(QStringLiteral("password_hint"));
        add_with_gaps(box_layout, hint, 6, 0, Place::Fill);
    }
    parts.confirm = make_button(parts.box, texts.confirm_text, Role::Success, Variant::Solid,
                                QStringLiteral("confirm_button"));
    add_with_gaps(box_layout, parts.confirm, 14, 0);
    // The box stays hidden until the service has sent a code and show_code_step runs.
    parts.box->hide();
    layout->addWidget(parts.box);
    return parts;
}

// Send step: a well-formed e-mail, trimmed, goes to on_send_code.
void connect_send_step(QWidget* frame, QLineEdit* email, QLabel* error,
                       std::initializer_list<QPushButton*> buttons, TextAction on_send_code) {
    // The lambda owns the callback. Passing it to connect as an lvalue copies it into each
    // connection, so "send" and "resend" run the same check and call the same callback.
    auto send_step = [email, error, on_send_code = std::move(on_send_code)] {
        const QString address = trimmed(email->text());
        // A rejected address leaves the message in the error label, and no callback runs.
        if (!_valid_email(address)) {
            error->setText(QStringLiteral("Введите корректный email."));
            return;
        }
        // A previous error is cleared only after the address has passed.
        error->clear();
        if (on_send_code) on_send_code(utf8(address));
    };
    // `frame` is the connection's context, so the connections end when the screen is destroyed.
    for (QPushButton* button : buttons)
        QObject::connect(button, &QPushButton::clicked, frame, send_step);
}

// Confirm step: a code and a password long enough; the e-mail is read again, not tested.
void connect_confirm_step(QWidget* frame, QLineEdit* email, const CodeBox& parts, QLabel* error,
                          CodeAction on_confirm) {
    QObject::connect(
        parts.confirm, &QPushButton::clicked, frame,
        [email, code = parts.code, password = parts.password, error,
         on_confirm = std::move(on_confirm)] {
            // The code is trimmed before the check. The password is sent exactly as typed, spaces
            // included.
            const QString typed_code = trimmed(code->text());
            const QString typed_password = password->text();
            if (typed_code.isEmpty()) {
                error->setText(QStringLiteral("Введите код из письма."));
                return;
            }
            // The length counts code points after trimming, so a password of spaces alone is
            // rejected. An emoji counts as one character, not two UTF-16 units. A typed "
            // abcdefgh  " passes the check at eight characters if that is the minimum, and is sent
            // with its spaces.
            if (trimmed(typed_password).toUcs4().size() < MIN_PASSWORD_LENGTH) {
                error->setText(QStringLiteral("Пароль должен быть не короче %1 символов.")
                                   .arg(MIN_PASSWORD_LENGTH));
                return;
            }
            error->clear();
            if (on_confirm) {
                // The e-mail is read as it stands at this click, so an address edited after the
                // code was sent is the one passed on.
                on_confirm(utf8(trimmed(email->text())), utf8(typed_code), utf8(typed_password));
            }
        });
}

// Every closure holds its widgets through QPointer. A call that arrives after the screen has been
// destroyed then does nothing instead of touching freed widgets.
CodeFormController make_code_controller(const CodeBox& parts, QPushButton* send,
                                        const QString& confirm_text, QLabel* error) {
    CodeFormController controller;
    controller.show_code_step = [box = QPointer<QWidget>(parts.box),
                                 field = QPointer<QLineEdit>(parts.code)] {
        if (!box || !field) return;
        // Showing the box reveals the code and password fields, and focus moves to the code so the
        // user can type at once.
        box->show();
        field->setFocus(Qt::OtherFocusReason);
    };
    controller.set_busy = [send = QPointer<QPushButton>(send),
                           confirm = QPointer<QPushButton>(parts.confirm), send_text = send->text(),
                           confirm_text](CodeStep step, bool busy) {
        const QString busy_text = QStringLiteral("Секунду...");
        // Send covers both "send" and "resend", but only the send button shows the busy text. Any
        // other step switches the confirm button.
        if (step == CodeStep::Send) {
            set_button_busy(send, busy, busy_text, send_text);
        } else {
            set_button_busy(confirm, busy, busy_text, confirm_text);
        }
    };
    controller.show_error = error_writer(error);
    using Fallback = std::function<void(const std::filesystem::path&)>;
    // The fallback lives in shared storage. on_letter_unopened can then set or replace it after
    // links are already connected, and each click reads whatever is current.
    auto fallback = std::make_shared<Fallback>();
    controller.on_letter_unopened = [fallback](Fallback action) { *fallback = std::move(action); };
    controller.show_letter = [row = QPointer<QWidget>(parts.letter_row),
                              link = QPointer<QPushButton>(parts.letter_link),
                              fallback](const std::filesystem::path& letter) {
        // Without these guards, a letter reported after the screen has closed would touch
        // destroyed widgets.
        if (!row || !link) return;
        link->setText(native_text(letter));
        link->setToolTip(native_text(letter));
        // A later letter (the code sent again) replaces the earlier one.
        QObject::disconnect(link, &QPushButton::clicked, nullptr, nullptr);
        QObject::connect(link, &QPushButton::clicked, link, [letter, fallback] {
            // The fallback runs only when opening the file failed and a fallback was set. It
            // receives the same path.
            if (!open_file(letter) && *fallback) (*fallback)(letter);
        });
        row->show();
    };
    return controller;
}

// One builder serves both registration and password change; only `texts` and the callbacks differ.
FormScreen<CodeFormController> build_code_form(QWidget* container, const CodeFormTexts& texts,
                                               const std::string& initial_email,
                                               TextAction on_send_code, CodeAction on_confirm,
                                               Action on_back) {
    QWidget* frame = make_screen_frame(container, 28);
    // The cast relies on make_screen_frame giving the frame a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    _header(frame, layout, texts.title, texts.subtitle, texts.accent);
    QLineEdit* email = _labeled_email(frame, layout, from_utf8(initial_email));
    QPushButton* send = make_button(frame, QStringLiteral("Получить код на почту"), Role::Primary,
                                    Variant::Solid, QStringLiteral("send_button"));
    add_with_gaps(layout, send, 12, 0);
    // `parts` holds plain pointers into widgets owned by the frame, so copying it into the lambdas
    // and the controller is cheap.
    const CodeBox parts = add_code_box(frame, layout, texts);
    QLabel* error = make_error_label(frame);
    add_with_gaps(layout, error, 16, 0, Place::Fill);
    add_back_link(frame, layout, std::move(on_back));

    // The send button and the resend link share one send step.
    connect_send_step(frame, email, error, {send, parts.resend}, std::move(on_send_code));
    connect_confirm_step(frame, email, parts, error, std::move(on_confirm));
    // The controller is how callers drive the form after the service answers: show the code step,
    // show busy state or errors, and show the letter.
    return {frame, make_code_controller(parts, send, texts.confirm_text, error)};
}

}  // namespace

QWidget* build_welcome_frame(QWidget* container, Action on_register, Action on_login) {
    QWidget* frame = make_screen_frame(container, 28);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    _header(frame, layout, QStringLiteral("Kalvido"),
            QStringLiteral("Отсканировали лист с чеками — каждая строка уже в Excel."),
            Role::Success);

    // Filled in by make_box, which creates the button.
    QPushButton* register_button = nullptr;
    QGroupBox* first = make_box(
        frame, QStringLiteral("Впервые здесь?"), Role::Success,
        QStringLiteral("Регистрация занимает пару минут: почта, пароль, папка для сканов."),
        &register_button, QStringLiteral("Зарегистрироваться"), QStringLiteral("register_button"));
    add_with_gaps(layout, first, 4, 16, Place::Fill);

    QPushButton* login_button = nullptr;
    QGroupBox* second =
        make_box(frame, QStringLiteral("Уже есть аккаунт?"), Role::Primary,
                 QStringLiteral("Войдите по почте и паролю — например, если "
                                "ставите программу на другой компьютер."),
                 &login_button, QStringLiteral("Войти"), QStringLiteral("login_button"));
    add_with_gaps(layout, second, 0, 0, Place::Fill);
    // The stretch keeps both boxes at the top when the window is taller than they need.
    layout->addStretch(1);

    // A null callback leaves the button inert instead of calling an empty function.
    QObject::connect(register_button, &QPushButton::clicked, frame,
                     [on_register = std::move(on_register)] {
                         if (on_register) on_register();
                     });
    QObject::connect(login_button, &QPushButton::clicked, frame, [on_login = std::move(on_login)] {
        if (on_login) on_login();
    });
    return frame;
}

FormScreen<CodeFormController> build_register_frame(QWidget* container, TextAction on_send_code,
                                                    CodeAction on_create_account, Action on_back) {
    // The fields follow CodeFormTexts' order: title, subtitle, accent, password label, hint flag,
    // confirm label. Reordering the struct would silently swap them here.
    const CodeFormTexts texts{
        QStringLiteral("Регистрация"),
        QStringLiteral("Шаг 1: введите почту — на неё придёт код подтверждения."),
        Role::Success,
        QStringLiteral("Придумайте пароль для входа:"),
        true,
        QStringLiteral("Создать аккаунт")};
    // Registration starts with an empty address field.
    return build_code_form(container, texts, std::string(), std::move(on_send_code),
                           std::move(on_create_account), std::move(on_back));
}

FormScreen<CodeFormController> build_reset_frame(QWidget* container,
                                                 const std::string& initial_email,
                                                 TextAction on_send_code,
                                                 CodeAction on_set_password, Action on_back) {
    const CodeFormTexts texts{
        QStringLiteral("Смена пароля"),
        QStringLiteral("Введите почту аккаунта — на неё придёт код, затем задайте новый пароль."),
        Role::Warning,
        QStringLiteral("Новый пароль:"),
        false,
        QStringLiteral("Сохранить новый пароль")};
    // Password change opens with the address passed in, so the user need not type it again.
    return build_code_form(container, texts, initial_email, std::move(on_send_code),
                           std::move(on_set_password), std::move(on_back));
}

FormScreen<LoginController> build_login_frame(QWidget* container, const std::string& initial_email,
                                              CredentialsAction on_login, TextAction on_forgot,
                                              Action on_back) {
    QWidget* frame = make_screen_frame(container, 28);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    _header(frame, layout, QStringLiteral("Вход"),
            QStringLiteral("Введите почту и пароль от вашего аккаунта."), Role::Primary);
    // The address is prefilled but can still be edited.
    QLineEdit* email = _labeled_email(frame, layout, from_utf8(initial_email));
    add_with_gaps(layout, make_label(frame, QStringLiteral("Пароль:")), 14, 6);
    QLineEdit* password = _password_field(frame, layout);

    // The label is kept so that set_busy can put it back after "Вход...".
    const QString login_text = QStringLiteral("Войти");
    QPushButton* login = make_button(frame, login_text, Role::Primary, Variant::Solid,
                                     QStringLiteral("login_button"));
    add_with_gaps(layout, login, 16, 0);
    QPushButton* forgot = make_button(frame, QStringLiteral("Забыли пароль?"), Role::Secondary,
                                      Variant::Link, QStringLiteral("forgot_button"));
    add_with_gaps(layout, forgot, 8, 0);
    QLabel* error = make_error_label(frame);
    add_with_gaps(layout, error, 16, 0, Place::Fill);
    add_back_link(frame, layout, std::move(on_back));

    QObject::connect(login, &QPushButton::clicked, frame,
                     [email, password, error, on_login = std::move(on_login)] {
                         const QString address = trimmed(email->text());
                         const QString typed_password = password->text();
                         // White space alone is a password here: the service decides.
                         if (!_valid_email(address) || typed_password.isEmpty()) {
                             error->setText(QStringLiteral("Введите почту и пароль."));
                             return;
                         }
                         error->clear();
                         if (on_login) on_login(utf8(address), utf8(typed_password));
                     });
    // "Forgot password" passes the trimmed address unchecked, even when it is empty. The next
    // screen then starts from it.
    QObject::connect(forgot, &QPushButton::clicked, frame,
                     [email, on_forgot = std::move(on_forgot)] {
                         if (on_forgot) on_forgot(utf8(trimmed(email->text())));
                     });

    LoginController controller;
    // Only the login button changes during a request; the forgot link stays active.
    controller.set_busy = [login = QPointer<QPushButton>(login), login_text](bool busy) {
        set_button_busy(login, busy, QStringLiteral("Вход..."), login_text);
    };
    controller.show_error = error_writer(error);
    return {frame, controller};
}

}  // namespace kalvido::gui
