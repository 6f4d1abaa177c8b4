// Turns watcher notices and statuses into the tray's messages.
#include "interface/notifier.h"

#include "intake/folder_watch.h"

namespace kalvido::app {
namespace {

std::string quoted(const std::string& text) {
    return "«" + text + "»";
}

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

void Notifier::add(const common::Notice& notice, Clock::time_point now) {
    switch (notice.kind) {
        case common::Notice::Kind::ScanFailed:
            if (failures_.empty()) first_failure_ = now;
            failures_.push_back({notice.subject, notice.detail});
            break;
        case common::Notice::Kind::TableBusy: {
            auto found = busy_.find(notice.subject);
            if (found == busy_.end()) {
                busy_.emplace(notice.subject, std::make_pair(now, false));
            } else if (!found->second.second && now - found->second.first >= PATIENCE) {
                // Still busy at a later try, a minute after the first.
                found->second.second = true;
                ready_.push_back({"Таблица занята",
                                  quoted(notice.subject) +
                                      " больше минуты открыт в другой программе. Закройте "
                                      "его — строки допишутся сами, сканы ждут в папке.",
                                  true});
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
    if (!offline_since_ || *offline_since_ != since) {
        offline_since_ = since;
        offline_told_ = false;
    }
}

std::vector<Notification> Notifier::due(Clock::time_point now) {
    std::vector<Notification> out = std::move(ready_);
    ready_.clear();
    if (!failures_.empty() && now - first_failure_ >= GROUP_WINDOW) {
        std::vector<std::string> names;
        names.reserve(failures_.size());
        for (const Failure& failure : failures_) names.push_back(failure.name);
        out.push_back(failures_message(names, failures_.front().reason));
        failures_.clear();
    }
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
