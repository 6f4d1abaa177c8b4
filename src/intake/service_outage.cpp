// Outages of the service: which failures keep a scan waiting, and when to try again.
#include "intake/service_outage.h"

#include <algorithm>

#include "common/channels.h"
#include "intake/folder_watch_detail.h"
#include "service/api_client.h"

namespace kalvido::folder_watch::detail {
namespace {

// The service's own wait is honoured, within reason: a broken header cannot park the
// scans for days.
constexpr double LONGEST_RETRY_AFTER_SECONDS = 3600;

// Only a 4xx status outside the listed ones counts as a refusal of the scan. For example, 422
// gives true, while 429, a 5xx such as 503, or 0 give false, so the scan waits.
bool refuses_this_scan(long status) {
    if (status < 400 || status > 499) return false;
    // The account (401), the address or the way in (403, 404, 405, 407, 421), or a wait
    // (408, 425, 429): none of them is about the scan itself.
    switch (status) {
        case 401:
        case 403:
        case 404:
        case 405:
        case 407:
        case 408:
        case 421:
        case 425:
        case 429:
            return false;
        default:
            return true;
    }
}

}  // namespace

Verdict verdict_of(const std::exception& failure) {
    // RetryLater is checked first, so it yields Wait without any status being read.
    if (dynamic_cast<const api::RetryLater*>(&failure)) return Verdict::Wait;
    if (const auto* service = dynamic_cast<const api::ServiceFailure*>(&failure)) {
        return refuses_this_scan(service->status()) ? Verdict::Reject : Verdict::Wait;
    }
    // Any exception of neither type is Other, left to the caller to handle.
    return Verdict::Other;
}

std::string outage_line(const std::exception& failure) {
    // The general line stays unless a RetryLater reason replaces it or a ServiceFailure's own
    // words are appended after a colon. Every case ends with the same closing sentence.
    std::string what = "Сервис отвечает с ошибкой";
    if (const auto* later = dynamic_cast<const api::RetryLater*>(&failure)) {
        switch (later->reason()) {
            case api::RetryLater::Reason::NoConnection:
                what = "Нет связи с сервисом";
                break;
            case api::RetryLater::Reason::TimedOut:
                what = "Сервис не отвечает";
                break;
            case api::RetryLater::Reason::Overloaded:
                what = "Сервис перегружен";
                break;
            case api::RetryLater::Reason::Unavailable:
                what = "Сервис временно недоступен";
                break;
        }
    } else if (const auto* service = dynamic_cast<const api::ServiceFailure*>(&failure)) {
        if (!service->said().empty()) what += ": " + service->said();
    }
    return what + ". Сканы ждут в папке, отправка повторится сама.";
}

std::string public_text(const std::exception& failure) {
    if (const auto* service = dynamic_cast<const api::ServiceFailure*>(&failure)) {
        if (!service->said().empty()) return service->said();
        // A zero status gets the connection-error text rather than a printed code 0.
        if (service->status() != 0) {
            return "сервис ответил кодом " + std::to_string(service->status());
        }
        return "ошибка соединения с сервисом";
    }
    return kind_and_text(failure);
}

std::string rejection_text(const std::exception& failure) {
    if (const auto* service = dynamic_cast<const api::ServiceFailure*>(&failure)) {
        if (!service->said().empty()) return service->said();
        // Unlike public_text, the status is printed even when it is 0.
        return "сервис не принял скан (код ответа " + std::to_string(service->status()) + ")";
    }
    return failure.what();
}

ServiceOutage::ServiceOutage(double first_pause, double longest_pause)
    : first_pause_(first_pause), longest_pause_(std::max(first_pause, longest_pause)) {}

bool ServiceOutage::may_try(Clock::time_point now) const {
    // With no outage a try is always allowed; during one, only from next_try_ on.
    return !active_ || now >= next_try_;
}

void ServiceOutage::failed(const std::exception& failure, Clock::time_point now) {
    common::log().debug("service request failed: {}", failure.what());
    // Only the first failure of an outage posts the status and the warning line; later ones just
    // lengthen the pause.
    if (!active_) {
        active_ = true;
        pause_ = first_pause_;
        common::set_status(common::WatchStatus::Offline);
        common::log().warn("{}", outage_line(failure));
    } else {
        // With first 5 and longest 60, the pauses run 5, 10, 20, 40, 60, 60.
        pause_ = std::min(pause_ * 2, longest_pause_);
    }
    double wait = pause_;
    if (const auto* later = dynamic_cast<const api::RetryLater*>(&failure)) {
        if (later->retry_after()) {
            // Retry-After can only lengthen the wait and is clipped to an hour. With a pause of
            // 10, a value of 7200 gives 3600, and a value of 2 gives 10.
            wait = std::max(wait, std::min(*later->retry_after(), LONGEST_RETRY_AFTER_SECONDS));
        }
    }
    // The seconds are truncated to the steady clock's tick before being added to now.
    next_try_ =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void ServiceOutage::succeeded() {
    // Outside an outage this does nothing, so every successful request may call it. pause_ is not
    // reset here; the next outage restarts from first_pause_.
    if (!active_) return;
    active_ = false;
    common::set_status(common::WatchStatus::Online);
    common::log().info("Связь с сервисом восстановлена.");
}

}  // namespace kalvido::folder_watch::detail
