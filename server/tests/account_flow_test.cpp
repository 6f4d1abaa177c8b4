// Account flows end to end over loopback HTTP, driven by the desktop program's own client.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

using namespace std::chrono_literals;
namespace api = kalvido::api;

// A wrong code, an expired one and none at all get this one answer.
const char* const CODE_REFUSED =
    "Код неверен или устарел. Введите код из последнего письма или запросите новый.";

class AccountFlow : public ::testing::Test {
protected:
    RunningService service;
    api::HttpClient client;
    std::string url = service.base_url();

    // Registers `email` with `password` and returns nothing; fails the test on any refusal.
    void register_account(const std::string& email, const std::string& password) {
        api::register_start(client, url, email);
        api::register_confirm(client, url, email, service.mailer().last_code(email), password);
    }

    template <typename Call>
    std::string register_error(Call call) {
        try {
            call();
        } catch (const api::RegisterError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no RegisterError";
        return {};
    }
};

TEST_F(AccountFlow, RegisterThenSignInWithTheAddressInAnyCase) {
    api::register_start(client, url, "  Anna@Example.org ");
    ASSERT_EQ(service.mailer().messages().size(), 1u);
    const std::string code = service.mailer().last_code("Anna@Example.org");
    ASSERT_EQ(code.size(), 6u);
    api::register_confirm(client, url, "anna@example.org", code, "пароль1");

    const std::string token = api::login(client, url, "ANNA@example.org", "пароль1");
    EXPECT_GE(token.size(), 43u);  // 256 bits in base64
    EXPECT_NE(api::login(client, url, "anna@example.org", "пароль1"), token);
    const auto reply = api::process_file(client, url, token, "not an image", "scan.jpg");
    EXPECT_EQ(reply["rows"], nlohmann::json::array());

    // A taken address is answered like a new one; only its owner learns, by mail.
    service.advance(61s);
    EXPECT_NO_THROW(api::register_start(client, url, "anna@EXAMPLE.org"));
    const auto told = service.mailer().messages().back();
    EXPECT_EQ(told.to, "anna@EXAMPLE.org");
    EXPECT_NE(told.body.find("учётная запись с ним уже есть"), std::string::npos);
    EXPECT_EQ(service.mailer().last_code("anna@EXAMPLE.org"), "");
    EXPECT_EQ(register_error(
                  [&] { api::register_confirm(client, url, "anna@example.org", code, "x123456"); }),
              CODE_REFUSED);
    try {
        api::login(client, url, "anna@example.org", "пароль2");
        FAIL() << "wrong password accepted";
    } catch (const api::AuthError& e) {
        EXPECT_STREQ(e.what(), "Неверная почта или пароль.");
    }
    EXPECT_THROW(api::login(client, url, "nobody@example.org", "пароль1"), api::AuthError);

    // Nothing secret in the log: no password, no code, no token.
    for (const auto& line : service.log_lines()) {
        EXPECT_EQ(line.find("пароль1"), std::string::npos) << line;
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

TEST_F(AccountFlow, RefusedRegistrationRequests) {
    struct Case {
        std::string email, code, password, detail;
    };
    api::register_start(client, url, "b@example.org");
    const std::string good = service.mailer().last_code("b@example.org");
    const std::string wrong = good == "123456" ? "654321" : "123456";
    const Case cases[] = {
        {"b@example.org", good, "12345", "Пароль должен быть не короче 6 символов."},
        {"b@example.org", wrong, "123456", CODE_REFUSED},
        {"c@example.org", good, "123456", CODE_REFUSED},
        {"not an address", good, "123456", "Введите корректный адрес электронной почты."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(register_error(
                      [&] { api::register_confirm(client, url, c.email, c.code, c.password); }),
                  c.detail)
            << c.email << " " << c.code << " " << c.password;
    // The wrong tries above did not use up the code.
    api::register_confirm(client, url, "b@example.org", good, "123456");
    EXPECT_NO_THROW(api::login(client, url, "b@example.org", "123456"));

    for (const char* bad : {"", "plain", "a@b", "a b@example.org", "a@example.org\r\nBcc: x@y.z"})
        EXPECT_EQ(register_error([&] { api::register_start(client, url, bad); }),
                  "Введите корректный адрес электронной почты.")
            << bad;
}

TEST_F(AccountFlow, CodeExpiresAfterFifteenMinutes) {
    api::register_start(client, url, "d@example.org");
    const std::string code = service.mailer().last_code("d@example.org");
    service.advance(15min + 1s);
    EXPECT_EQ(register_error(
                  [&] { api::register_confirm(client, url, "d@example.org", code, "123456"); }),
              CODE_REFUSED);
}

TEST_F(AccountFlow, FiveWrongTriesVoidTheCode) {
    api::register_start(client, url, "e@example.org");
    const std::string code = service.mailer().last_code("e@example.org");
    const std::string wrong = code == "111111" ? "222222" : "111111";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(register_error([&] {
                      api::register_confirm(client, url, "e@example.org", wrong, "123456");
                  }),
                  CODE_REFUSED);
    EXPECT_EQ(register_error(
                  [&] { api::register_confirm(client, url, "e@example.org", wrong, "123456"); }),
              CODE_REFUSED);
    EXPECT_EQ(register_error(
                  [&] { api::register_confirm(client, url, "e@example.org", code, "123456"); }),
              CODE_REFUSED);
    // A new code works again once the minute has passed.
    service.advance(61s);
    api::register_start(client, url, "e@example.org");
    api::register_confirm(client, url, "e@example.org", service.mailer().last_code("e@example.org"),
                          "123456");
}

TEST_F(AccountFlow, CodeRequestsAreRateLimited) {
    api::register_start(client, url, "f@example.org");
    EXPECT_EQ(register_error([&] { api::register_start(client, url, "F@example.org"); }),
              "Код уже отправлен. Новый можно запросить через минуту.");
    for (int i = 1; i < 10; ++i) {
        service.advance(61s);
        api::register_start(client, url, "f@example.org");
    }
    service.advance(61s);
    EXPECT_EQ(register_error([&] { api::register_start(client, url, "f@example.org"); }),
              "Слишком много запросов кода. Попробуйте через час.");
    service.advance(1h);
    EXPECT_NO_THROW(api::register_start(client, url, "f@example.org"));
    EXPECT_EQ(service.mailer().messages().size(), 11u);

    // The reset start: 429 alike, for a known and an unknown address.
    api::reset_password_start(client, url, "nobody@example.org");
    EXPECT_EQ(register_error([&] { api::reset_password_start(client, url, "nobody@example.org"); }),
              "Код уже отправлен. Новый можно запросить через минуту.");
}

TEST_F(AccountFlow, ResetReplacesThePasswordAndRevokesTokens) {
    register_account("g@example.org", "старый-пароль");
    const std::string old_token = api::login(client, url, "g@example.org", "старый-пароль");
    const std::size_t sent = service.mailer().messages().size();

    // An unknown address gets the same answer and no message.
    api::reset_password_start(client, url, "unknown@example.org");
    api::reset_password_start(client, url, "not an address");
    EXPECT_EQ(service.mailer().messages().size(), sent);

    api::reset_password_start(client, url, "G@example.org");
    ASSERT_EQ(service.mailer().messages().size(), sent + 1);
    const std::string code = service.mailer().last_code("G@example.org");
    EXPECT_EQ(register_error([&] {
                  api::reset_password_confirm(client, url, "g@example.org", code, "short");
              }),
              "Пароль должен быть не короче 6 символов.");
    api::reset_password_confirm(client, url, "g@example.org", code, "новый-пароль");

    EXPECT_THROW(api::process_file(client, url, old_token, "x", "a.pdf"), api::AuthError);
    EXPECT_THROW(api::login(client, url, "g@example.org", "старый-пароль"), api::AuthError);
    const std::string token = api::login(client, url, "g@example.org", "новый-пароль");
    EXPECT_NO_THROW(api::process_file(client, url, token, "x", "a.pdf"));
    // The code is spent.
    EXPECT_THROW(api::reset_password_confirm(client, url, "g@example.org", code, "ещё-пароль"),
                 api::RegisterError);
}

TEST_F(AccountFlow, TokenExpiresAfterItsLifetime) {
    register_account("h@example.org", "123456");
    const std::string token = api::login(client, url, "h@example.org", "123456");
    service.advance(std::chrono::hours(24 * 30) - 60s);
    EXPECT_NO_THROW(api::process_file(client, url, token, "x", "a.png"));
    service.advance(2min);
    try {
        api::process_file(client, url, token, "x", "a.png");
        FAIL() << "expired token accepted";
    } catch (const api::AuthError& e) {
        EXPECT_STREQ(e.what(), "Требуется вход: токен недействителен или истёк.");
    }
    for (const char* bad : {"", "nonsense", "aWAmq4klxHV_Egjf2EfbO1XI5oKoVL5ptbj0HvFQoD8"})
        EXPECT_THROW(api::process_file(client, url, bad, "x", "a.png"), api::AuthError) << bad;
}

TEST_F(AccountFlow, FailedDeliveryIsLoggedNotAnswered) {
    // Mail goes out in the background: a request never waits for the mail server, so a
    // failed delivery reaches the console instead of the answer.
    service.mailer().fail = true;
    EXPECT_NO_THROW(api::register_start(client, url, "i@example.org"));
    service.mailer();
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("not delivered: mail server unreachable") != std::string::npos;
    }));
}

TEST(Outbox, WritesOneMessageFileAndNamesItOnTheConsole) {
    TempFolder dir;
    std::vector<std::string> notices;
    OutboxMailer mailer(dir.path() / "outbox", [&](const std::string& s) { notices.push_back(s); });
    mailer.send({"anna@example.org", "Kalvido: код подтверждения", "Код: 123456\n"});
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "outbox"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".eml");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(files[0].string()), std::string::npos);
    EXPECT_EQ(notices[0].find("123456"), std::string::npos);
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("To: anna@example.org\r\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nКод: 123456\r\n"), std::string::npos);
}

TEST(Smtp, SecretsFromTheirFileAndFailuresWithoutThem) {
    TempFolder dir;
    {
        std::ofstream(dir.path() / "smtp.secrets") << "# mail account\nuser = robot@example.org\n"
                                                      "password = s3cr=t \n";
    }
    SmtpSettings settings{"smtp://127.0.0.1:1", "robot@example.org", {}, {}};
    read_smtp_secrets(dir.path() / "smtp.secrets", settings);
    EXPECT_EQ(settings.user, "robot@example.org");
    EXPECT_EQ(settings.password, "s3cr=t");
    EXPECT_THROW(read_smtp_secrets(dir.path() / "missing", settings), std::runtime_error);

    // Nothing listens on port 1: the failure names the transport error, not the secrets.
    SmtpMailer mailer(settings);
    try {
        mailer.send({"anna@example.org", "Kalvido", "Код: 123456\n"});
        FAIL() << "sent to nowhere";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr=t"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kalvido::server::testing
