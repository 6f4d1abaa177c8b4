// Code messages sent from a background thread, capped per client address and per hour.
#include "accounts/mail_queue.h"

namespace kalvido::server {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

void drop_older(std::deque<TimePoint>& times, TimePoint hour_ago) {
    while (!times.empty() && times.front() <= hour_ago) times.pop_front();
}

}  // namespace

MailQueue::MailQueue(Mailer& mailer, MailLimits limits, WallClock clock,
                     std::function<void(const std::string&)> log)
    : mailer_(mailer),
      limits_(limits),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      log_(std::move(log)),
      thread_([this] { deliver(); }) {}

MailQueue::~MailQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool MailQueue::reserve(const std::string& client) {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    const TimePoint hour_ago = now - std::chrono::hours(1);
    drop_older(total_, hour_ago);
    for (auto it = per_client_.begin(); it != per_client_.end();) {
        drop_older(it->second, hour_ago);
        it = it->second.empty() ? per_client_.erase(it) : std::next(it);
    }
    auto& mine = per_client_[client];
    if (static_cast<int>(total_.size()) >= limits_.total_per_hour ||
        static_cast<int>(mine.size()) >= limits_.per_client_per_hour) {
        if (mine.empty()) per_client_.erase(client);
        return false;
    }
    mine.push_back(now);
    total_.push_back(now);
    return true;
}

void MailQueue::post(MailMessage message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }
    changed_.notify_all();
}

void MailQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !sending_; });
}

void MailQueue::deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        MailMessage message = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        try {
            mailer_.send(message);
        } catch (const std::exception& e) {
            if (log_)
                log_("kalvido-server: a code message was not delivered: " + std::string(e.what()));
        }
        lock.lock();
        sending_ = false;
        changed_.notify_all();
    }
}

}  // namespace kalvido::server
