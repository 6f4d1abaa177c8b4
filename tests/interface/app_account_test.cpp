// Account flows driven through the real window: registration, sign-in, password change,
// rejected and failed calls, and replies that arrive after their screen was left.
#include <filesystem>
#include <fstream>
#include <memory>

#include <QAbstractButton>
#include <QApplication>

#include "app_fixture.h"

namespace kalvido::testing {
namespace {

using namespace std::chrono_literals;

// Also the key under which the credential store keeps the password.
const char* const EMAIL = "anna@example.ru";

// The parameter tells whether the settings already name a scan folder. With one, registration ends
// on the status screen with the watcher running; without one, it ends on the folder step.
class Registration : public AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Registration, CodeStepThenAccountThenFolderStepOrStatus) {
    const bool folder_known = GetParam();
    write_settings(folder_known ? config::Settings{{"scan_folder", scans.path().string()}}
                                : config::Settings::object());
    // The delay keeps the code request open long enough to see the busy button state.
    FakeReply slow = FakeReply::json(200, nlohmann::json::object());
    slow.delay = 300ms;
    service.set_reply("/v1/register/start", slow);
    start();
    ASSERT_EQ(screen(), "welcome");

    click("register_button");
    ASSERT_EQ(screen(), "register");
    // Spaces are typed around the address; the request below must carry it trimmed.
    type("email_field", "  " + std::string(EMAIL) + " ");
    click("send_button");
    // Busy while the request runs; the window itself keeps working.
    auto* send = find<QAbstractButton>("send_button");
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->text().toStdString(), "Секунду...");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    EXPECT_TRUE(send->isEnabled());
    ASSERT_EQ(service.count("/v1/register/start"), 1u);
    EXPECT_EQ(service.requests_to("/v1/register/start")[0].json["email"], EMAIL);

    type("code_field", "123456");
    // Spaces in the password are kept as typed. The request, the settings and the store all expect
    // them.
    type("password_field", " pass word ");
    click("confirm_button");
    const auto* box = wait_for_box("Регистрация завершена");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->kind, app::message_box::Kind::Information);
    EXPECT_EQ(box->text,
              "Аккаунт anna@example.ru создан, вход выполнен.\n"
              "Осталось указать папку, куда сканер кладёт файлы.");
    const auto confirm = service.requests_to("/v1/register/confirm");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0].json["code"], "123456");
    EXPECT_EQ(confirm[0].json["password"], " pass word ");

    EXPECT_EQ(screen(), folder_known ? "status" : "folder");
    EXPECT_EQ(app->watcher().is_running(), folder_known);
    EXPECT_EQ(config::text_of(app->settings(), "email"), EMAIL);
    EXPECT_EQ(config::text_of(app->settings(), "password"), " pass word ");
    // On disk: the e-mail in the file, the password only in the credential store.
    const config::Settings on_disk = file_settings();
    EXPECT_EQ(config::text_of(on_disk, "email"), EMAIL);
    EXPECT_FALSE(on_disk.contains("password"));
    EXPECT_EQ(store->entries[EMAIL], " pass word ");
}

INSTANTIATE_TEST_SUITE_P(App, Registration, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FolderKnown" : "NoFolder"; });

TEST_F(AppTest, RejectedCodeShowsTheServicesTextAndStaysOnTheForm) {
    service.set_reply("/v1/register/confirm",
                      FakeReply::json(400, {{"detail", "Неверный или просроченный код."}}));
    write_settings(config::Settings::object());
    start();
    click("register_button");
    type("email_field", EMAIL);
    click("send_button");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    type("code_field", "000000");
    type("password_field", "secret12");
    click("confirm_button");
    ASSERT_TRUE(wait_until([&] { return text("error_label") == "Неверный или просроченный код."; }))
        << text("error_label");
    // After the rejection the confirm button is back to its normal label, and nothing is saved or
    // shown in a box.
    EXPECT_TRUE(find<QAbstractButton>("confirm_button")->isEnabled());
    EXPECT_EQ(text("confirm_button"), "Создать аккаунт");
    EXPECT_EQ(screen(), "register");
    EXPECT_FALSE(app->settings().contains("email"));
    EXPECT_TRUE(boxes.empty());
}

struct SignInFailure {
    const char* name;
    bool service_down;
    const char* shown;
};

class RejectedSignIn : public AppTest, public ::testing::WithParamInterface<SignInFailure> {};

TEST_P(RejectedSignIn, ShowsTheTextAndEnablesTheButtonAgain) {
    const SignInFailure& c = GetParam();
    if (c.service_down) {
        // A service that has just gone away: its port refuses connections.
        auto gone = std::make_unique<FakeService>();
        // The URL is taken before the service is destroyed, so the settings point at a port that
        // now refuses.
        const std::string url = gone->base_url();
        gone.reset();
        write_settings({{"server_url", url}});
    } else {
        write_settings(config::Settings::object());
        service.set_reply("/v1/login",
                          FakeReply::json(401, {{"detail", "Неверная почта или пароль."}}));
    }
    start();
    click("login_button");
    ASSERT_EQ(screen(), "login");
    type("email_field", EMAIL);
    type("password_field", "wrong-pass");
    click("login_button");
    ASSERT_TRUE(wait_until([&] { return !text("error_label").empty(); }));
    EXPECT_EQ(text("error_label"), c.shown);
    auto* button = find<QAbstractButton>("login_button");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text().toStdString(), "Войти");
    EXPECT_EQ(screen(), "login");
    // A failed sign-in writes nothing: not to memory, not to the file, not to the credential
    // store.
    EXPECT_FALSE(app->settings().contains("email"));
    EXPECT_FALSE(file_settings().contains("email"));
    EXPECT_TRUE(store->entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    App, RejectedSignIn,
    ::testing::Values(SignInFailure{"Rejected", false, "Неверная почта или пароль."},
                      SignInFailure{"ServiceDown", true, "Сервис недоступен, попробуйте позже."}),
    [](const auto& info) { return std::string(info.param.name); });

// "send": the code request; "confirm": the account request, whose success would store,
// save, show a box and change the screen.
class BackWhileRunning : public AppTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackWhileRunning, TheLateReplyChangesNothing) {
    const std::string step = GetParam();
    FakeReply slow = FakeReply::json(200, nlohmann::json::object());
    slow.delay = 400ms;
    service.set_reply(step == "send" ? "/v1/register/start" : "/v1/register/confirm", slow);
    write_settings(config::Settings::object());
    start();
    click("register_button");
    type("email_field", EMAIL);
    click("send_button");
    if (step == "confirm") {
        ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
        type("code_field", "123456");
        type("password_field", "secret12");
        click("confirm_button");
    }
    // Pressed while the request is still open, so the reply arrives after its screen was left.
    click("back_button");
    ASSERT_EQ(screen(), "welcome");
    const int generation = app->generation();
    // The reply arrives and its completion runs: nothing may follow from it.
    ASSERT_TRUE(service.wait_for_requests(step == "send" ? 1 : 2, 5s));
    // With no background threads left, the reply's completion has already run. settle then lets
    // queued window events run too.
    ASSERT_TRUE(wait_until([] { return app::background_threads() == 0; }));
    settle(50ms);
    EXPECT_EQ(screen(), "welcome");
    EXPECT_EQ(app->generation(), generation);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(app->settings().contains("email"));
    EXPECT_FALSE(file_settings().contains("email"));
    EXPECT_TRUE(store->entries.empty());
}

INSTANTIATE_TEST_SUITE_P(App, BackWhileRunning, ::testing::Values("send", "confirm"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(AppTest, SignInSavesTheAccountAndGoesOnByTheFolder) {
    write_settings({{"email", "old@example.ru"}});
    start();
    click("login_button");
    // The sign-in screen starts with the e-mail the record holds.
    EXPECT_EQ(text("email_field"), "old@example.ru");
    type("email_field", EMAIL);
    type("password_field", "secret1");
    click("login_button");
    // No folder is in the settings, so a successful sign-in leads to the folder step.
    ASSERT_TRUE(wait_until([&] { return screen() == "folder"; }));
    EXPECT_EQ(service.requests_to("/v1/login")[0].json["password"], "secret1");
    EXPECT_EQ(store->entries[EMAIL], "secret1");

    // The folder step: the chosen folder is saved and watching starts.
    const std::filesystem::path folder = scans.path() / "Входящие";
    // The folder does not exist yet; choosing it creates it, as checked below.
    type("folder_field", folder.string());
    click("use_folder_button");
    EXPECT_EQ(screen(), "status");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(config::text_of(file_settings(), "scan_folder"), folder.string());
    EXPECT_TRUE(app->watcher().is_running());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AppTest, PasswordChangeFromSignInSignsIn) {
    write_settings({{"scan_folder", scans.path().string()}});
    start();
    click("login_button");
    type("email_field", EMAIL);
    // The e-mail typed on sign-in is carried over to the reset screen, and back returns to
    // sign-in.
    click("forgot_button");
    ASSERT_EQ(screen(), "reset");
    EXPECT_EQ(text("email_field"), EMAIL);
    click("back_button");
    ASSERT_EQ(screen(), "login");
    type("email_field", EMAIL);
    click("forgot_button");

    click("send_button");
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    type("code_field", "4321");
    type("password_field", "brand-new");
    click("confirm_button");
    const auto* box = wait_for_box("Готово");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, "Пароль изменён, вход выполнен.");
    EXPECT_EQ(service.requests_to("/v1/password/reset/start")[0].json["email"], EMAIL);
    EXPECT_EQ(service.requests_to("/v1/password/reset/confirm")[0].json["password"], "brand-new");
    EXPECT_EQ(screen(), "status");
    EXPECT_EQ(store->entries[EMAIL], "brand-new");
}

TEST_F(AppTest, FailedSaveIsToldAndTheScreenStays) {
    // A file where the configuration folder should be: the settings cannot be written.
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "kalvido") << "not a folder";
    // The service address comes from an earlier settings file beside the program.
    std::ofstream(program.path() / "config.json")
        << nlohmann::json{{"server_url", service.base_url()}}.dump();
    start();
    click("login_button");
    type("email_field", EMAIL);
    type("password_field", "secret1");
    click("login_button");
    // Sign-in itself succeeds against the service; only the save fails.
    const auto* box = wait_for_box("Ошибка");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->kind, app::message_box::Kind::Error);
    EXPECT_EQ(box->text.rfind("Не удалось сохранить настройки: ", 0), 0u) << box->text;
    // The box must give a reason after the fixed prefix, not the prefix alone.
    EXPECT_GT(box->text.size(), std::string("Не удалось сохранить настройки: ").size());
    EXPECT_EQ(screen(), "login");
    EXPECT_TRUE(find<QAbstractButton>("login_button")->isEnabled());
    // Neither the e-mail nor the password stays in memory or in the store after the failed save.
    EXPECT_FALSE(app->settings().contains("email"));
    EXPECT_FALSE(app->settings().contains("password"));
    EXPECT_TRUE(store->entries.empty());
}

}  // namespace
}  // namespace kalvido::testing
