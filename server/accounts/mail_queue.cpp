// Code messages sent from a background thread.
#include "accounts/mail_queue.h"

namespace kalvido::server {
MailQueue::MailQueue(Mailer& mailer, std::function<void(const std::string&)> log)
    : mailer_(mailer), log_(std::move(log)), thread_([this] { deliver(); }) {}

MailQueue::~MailQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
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
