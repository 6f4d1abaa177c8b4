// Turns watcher notices and statuses into the tray's messages.
#include "interface/notifier.h"

#include "intake/folder_watch.h"

namespace kalvido::app {
namespace {

// Wraps text in guillemets: "a.jpg" becomes «a.jpg».
std::string quoted(const std::string& text) {
    return "«" + text + "»";
}

// One name gives a message with its own reason; more names list the first LISTED_NAMES and count
// the rest, citing no reasons. Example with five names: three quoted names, then " и ещё 2", under
// the title "Не обработано сканов: 5".
Notification failures_message(const std::vector<std::string>& names,
                              const std::string& first_reason) {
    const std::string folder = quoted(folder_watch::FAILED_DIR_NAME);
    if (names.size() == 1) {
        return {"Скан не обработан",
                quoted(names.front()) + " перемещён в " + folder + ": " + first_reason, true};
    }
    std::string listed;
    for (std::size_t i = 0; i < names.size() && i < Notifier::LISTED_NAMES; ++i) {
        if (!listed.empty()) listed += ", ";
        listed += quoted(names[i]);
    }
    if (names.size() > Notifier::LISTED_NAMES) {
        listed += " и ещё " + std::to_string(names.size() - Notifier::LISTED_NAMES);
    }
    return {"Не обработано сканов: " + std::to_string(names.size()),
            "Перемещены в " + folder + ": " + listed + ". Причины — в журнале.", true};
}

}  // namespace

// A failure opens a group only when none is pending, so later failures join without moving the
// window's start. A busy report starts a spell or moves its last try; a successful write ends
// every spell, told ones included, so a later busy table can be reported again.
void Notifier::add(const common::Notice& notice, Clock::time_point now) {
    switch (notice.kind) {
        case common::Notice::Kind::ScanFailed:
            if (failures_.empty()) first_failure_ = now;
            failures_.push_back({notice.subject, notice.detail});
            break;
        case common::Notice::Kind::TableBusy: {
            auto found = busy_.find(notice.subject);
            if (found == busy_.end()) {
                busy_.emplace(notice.subject, BusySpell{now, now, false});
            } else {
                found->second.last = now;
            }
            break;
        }
        case common::Notice::Kind::TablesWritten:
            busy_.clear();
            break;
    }
}

void Notifier::watch_status(common::WatchStatus status, Clock::time_point since) {
    if (status != common::WatchStatus::Offline) {
        offline_since_.reset();
        offline_told_ = false;
        return;
    }
    // Repeated Offline reports with the same since keep the told flag, so the user hears once per
    // outage; a new since starts a fresh spell.
    if (!offline_since_ || *offline_since_ != since) {
        offline_since_ = since;
        offline_told_ = false;
    }
}

std::vector<Notification> Notifier::due(Clock::time_point now) {
    // Messages queued earlier come first; clear leaves the moved-from vector in a known empty
    // state.
    std::vector<Notification> out = std::move(ready_);
    ready_.clear();
    // Failures at 0, 1 and 2.5 s become one message at the first call at 3 s or later; the first
    // failure's reason is the one shown.
    if (!failures_.empty() && now - first_failure_ >= GROUP_WINDOW) {
        std::vector<std::string> names;
        names.reserve(failures_.size());
        for (const Failure& failure : failures_) names.push_back(failure.name);
        out.push_back(failures_message(names, failures_.front().reason));
        failures_.clear();
    }
    for (auto spell = busy_.begin(); spell != busy_.end();) {
        BusySpell& busy = spell->second;
        // Tries come at most a minute and a little apart; a spell without one for longer
        // has ended some other way (the scan taken away, watching stopped).
        if (now - busy.last > PATIENCE + BUSY_SLACK) {
            spell = busy_.erase(spell);
            continue;
        }
        // A second failed try shows the file is held, not just caught at a bad moment.
        if (!busy.told && busy.last > busy.first && now - busy.first >= PATIENCE) {
            busy.told = true;
            out.push_back({"Таблица занята",
                           quoted(spell->first) +
                               " больше минуты открыт в другой программе. Закройте его — "
                               "строки допишутся сами, сканы ждут в папке.",
                           true});
        }
        ++spell;
    }
    // Told once per outage; watch_status clears the flag when watching comes back or a new outage
    // begins.
    if (offline_since_ && !offline_told_ && now - *offline_since_ >= PATIENCE) {
        offline_told_ = true;
        out.push_back({"Нет связи с сервисом",
                       "Сервис распознавания недоступен больше минуты. Новые сканы ждут в "
                       "папке и будут обработаны, когда связь вернётся.",
                       true});
    }
    return out;
}

}  // namespace kalvido::app
