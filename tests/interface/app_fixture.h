// A test bed for the application controller: the real window against the loopback fake
// service, with temporary home, configuration and program folders, an in-memory password
// store and answered message boxes.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include "interface/app.h"
#include "interface/message_box.h"
#include "settings/config.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/test_support.h"

namespace kalvido::testing {

// Processes events until `done` holds or `timeout` passes; the result of `done` at the end.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lets events flow for a while (to show that something does NOT happen).
void settle(std::chrono::milliseconds duration);

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the settings record through the store (password into the in-memory entry).
    // "server_url" of the fake service is added unless the record names one.
    void write_settings(config::Settings values);
    // Creates the application as the program does and shows its window; `configure` may
    // change the options first.
    app::App& start(const std::function<void(app::AppOptions&)>& configure = {});
    void stop_app();

    // The screen now shown: "welcome", "register", "login", "reset", "folder", "status",
    // "settings", "help", or "" when none can be told.
    std::string screen() const;
    template <typename T>
    T* find(const char* name) const {
        T* widget = app->container()->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << "no widget named " << name << " on " << screen();
        return widget;
    }
    void click(const char* name) const;
    void type(const char* name, const std::string& text) const;
    std::string text(const char* name) const;
    std::string log_text() const;
    std::string badge_text() const;
    // Waits until a box with this title has been shown; the last such box.
    const app::message_box::Shown* wait_for_box(const std::string& title);

    // The settings file as it lies on disk (empty object when missing).
    config::Settings file_settings() const;

    TempDir home;
    TempDir program;
    TempDir scans;
    FakeService service;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::vector<app::message_box::Shown> boxes;
    // Answers for question boxes, oldest first; none left means "Отмена".
    std::deque<bool> answers;
    std::unique_ptr<app::App> app;
};

}  // namespace kalvido::testing
