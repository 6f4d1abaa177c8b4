// The account store's answers to the user, in one place.
#pragma once

namespace kalvido::server::texts {

inline constexpr const char* WRONG_CREDENTIALS = "Неверная почта или пароль.";
inline constexpr const char* BAD_EMAIL = "Введите корректный адрес электронной почты.";
inline constexpr const char* ALREADY_REGISTERED =
    "Этот адрес уже зарегистрирован. Войдите или сбросьте пароль.";
inline constexpr const char* SHORT_PASSWORD = "Пароль должен быть не короче 6 символов.";
// One answer for a wrong code, an expired one and none at all: nobody learns from it
// whether an address has an account or a pending code.
inline constexpr const char* CODE_REFUSED =
    "Код неверен или устарел. Введите код из последнего письма или запросите новый.";
inline constexpr const char* TOO_SOON = "Код уже отправлен. Новый можно запросить через минуту.";
inline constexpr const char* TOO_MANY = "Слишком много запросов кода. Попробуйте через час.";
inline constexpr const char* CODES_PAUSED = "Слишком много неверных кодов с этого адреса. ";
inline constexpr const char* SIGN_IN_PAUSED = "Слишком много неудачных попыток входа. ";
inline constexpr const char* MAIL_CAP =
    "Слишком много писем с кодами запрошено с этого адреса или всеми сразу. Попробуйте "
    "через час.";
inline constexpr const char* HASHING_BUSY =
    "Сервис перегружен: слишком много входов одновременно. Повторите через минуту.";
inline constexpr const char* CLIENT_BUSY =
    "Слишком много одновременных запросов с этого адреса. Повторите через минуту.";

}  // namespace kalvido::server::texts
