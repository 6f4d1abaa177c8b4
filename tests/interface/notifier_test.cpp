// The tray's messages: failed scans grouped, a minute of an unavailable service or a busy
// table before the user is told, and each told once.
#include <chrono>

#include <gtest/gtest.h>

#include "interface/notifier.h"

namespace kalvido::app {
namespace {

using namespace std::chrono_literals;
using Kind = common::Notice::Kind;

const Notifier::Clock::time_point T0{};

TEST(Notifier, FailedScansArrivingTogetherMakeOneMessage) {
    struct Case {
        int scans;
        const char* title;
        const char* text_part;
    };
    const Case cases[] = {
        {1, "Скан не обработан", "«скан 0.pdf» перемещён в «Не удалось»: причина 0"},
        {3, "Не обработано сканов: 3", "«скан 0.pdf», «скан 1.pdf», «скан 2.pdf»."},
        {5, "Не обработано сканов: 5", "«скан 2.pdf» и ещё 2."},
    };
    for (const Case& c : cases) {
        Notifier notifier;
        for (int i = 0; i < c.scans; ++i) {
            notifier.add({Kind::ScanFailed, "скан " + std::to_string(i) + ".pdf",
                          "причина " + std::to_string(i)},
                         T0 + std::chrono::milliseconds(100 * i));
        }
        EXPECT_TRUE(notifier.due(T0 + 2s).empty()) << "still gathering";
        const auto due = notifier.due(T0 + Notifier::GROUP_WINDOW);
        ASSERT_EQ(due.size(), 1u) << c.scans;
        EXPECT_EQ(due[0].title, c.title);
        EXPECT_NE(due[0].text.find(c.text_part), std::string::npos) << due[0].text;
        EXPECT_TRUE(notifier.due(T0 + 1h).empty()) << "told once";
    }
}

TEST(Notifier, ServiceUnavailableForAMinuteIsToldOncePerOutage) {
    Notifier notifier;
    notifier.watch_status(common::WatchStatus::Offline, T0);
    EXPECT_TRUE(notifier.due(T0 + 59s).empty());
    auto due = notifier.due(T0 + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].title, "Нет связи с сервисом");
    EXPECT_TRUE(notifier.due(T0 + 10min).empty());

    // Back, then away again: a new outage, told again after its own minute.
    notifier.watch_status(common::WatchStatus::Online, T0 + 11min);
    notifier.watch_status(common::WatchStatus::Offline, T0 + 12min);
    EXPECT_TRUE(notifier.due(T0 + 12min + 30s).empty());
    EXPECT_EQ(notifier.due(T0 + 13min).size(), 1u);

    // A short outage says nothing.
    notifier.watch_status(common::WatchStatus::Online, T0 + 20min);
    notifier.watch_status(common::WatchStatus::Offline, T0 + 21min);
    notifier.watch_status(common::WatchStatus::Online, T0 + 21min + 30s);
    EXPECT_TRUE(notifier.due(T0 + 30min).empty());
}

TEST(Notifier, TableBusyForAMinuteIsToldOnceUntilRowsAreWrittenAgain) {
    Notifier notifier;
    notifier.add({Kind::TableBusy, "Чеки.xlsx", {}}, T0);
    notifier.add({Kind::TableBusy, "Чеки.xlsx", {}}, T0 + 45s);
    EXPECT_TRUE(notifier.due(T0 + 59s).empty());
    auto due = notifier.due(T0 + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].title, "Таблица занята");
    EXPECT_NE(due[0].text.find("«Чеки.xlsx»"), std::string::npos);
    notifier.add({Kind::TableBusy, "Чеки.xlsx", {}}, T0 + 100s);
    EXPECT_TRUE(notifier.due(T0 + 5min).empty()) << "told once";

    // Written again: a later busy spell counts from its own start.
    notifier.add({Kind::TablesWritten, {}, {}}, T0 + 6min);
    notifier.add({Kind::TableBusy, "Чеки.xlsx", {}}, T0 + 7min);
    notifier.add({Kind::TableBusy, "Чеки.xlsx", {}}, T0 + 7min + 3s);
    EXPECT_TRUE(notifier.due(T0 + 7min + 30s).empty());
    EXPECT_EQ(notifier.due(T0 + 8min).size(), 1u);
}

TEST(Notifier, BusySpellWithoutFurtherTriesIsForgotten) {
    Notifier notifier;
    // One failed try, then nothing: the scan was taken away or watching stopped.
    notifier.add({Kind::TableBusy, "Чеки.xls", {}}, T0);
    EXPECT_TRUE(notifier.due(T0 + 30s).empty());
    EXPECT_TRUE(notifier.due(T0 + 61s).empty());
    EXPECT_TRUE(notifier.due(T0 + 2min).empty());
    EXPECT_TRUE(notifier.due(T0 + 10min).empty());
}

}  // namespace
}  // namespace kalvido::app
