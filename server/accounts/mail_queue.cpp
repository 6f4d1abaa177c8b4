// Code messages sent from a background thread, out of the letter queue in the account store.
#include "accounts/mail_queue.h"

namespace kalvido::server {

MailQueue::MailQueue(AccountStore& store, Mailer& mailer,
                     std::function<void(const std::string&)> log, std::chrono::milliseconds poll)
    : store_(store), mailer_(mailer), log_(std::move(log)), poll_(poll), thread_([this] {
          deliver();
      }) {}

MailQueue::~MailQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void MailQueue::post(MailMessage message) {
    store_.queue_letter(message);
    {
        std::lock_guard lock(mutex_);
        ++asked_;
    }
    changed_.notify_all();
}

void MailQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    const std::uint64_t mine = ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= mine; });
}

bool MailQueue::send_waiting() {
    for (;;) {
        std::optional<AccountStore::Letter> letter;
        try {
            letter = store_.claim_letter(LEASE);
        } catch (const std::exception& e) {
            // Said once per outage, not at every look.
            if (log_ && !store_down_)
                log_("kalvido-server: the letter queue cannot be read: " + std::string(e.what()));
            store_down_ = true;
            return false;
        }
        store_down_ = false;
        if (!letter) return true;
        try {
            mailer_.send(letter->message);
        } catch (const std::exception& e) {
            if (log_)
                log_("kalvido-server: a code message was not delivered: " + std::string(e.what()));
        }
        try {
            store_.letter_done(letter->id);
        } catch (const std::exception& e) {
            // Sent, but still in the store: once the lease runs out it goes again.
            if (log_) log_("kalvido-server: a sent letter stays queued: " + std::string(e.what()));
        }
    }
}

void MailQueue::deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::uint64_t asked = asked_;
        const bool stopping = stopping_;
        lock.unlock();
        const bool read = send_waiting();
        lock.lock();
        // A failed look counts as finished too: nobody waits for a store that is down.
        finished_ = std::max(finished_, asked);
        changed_.notify_all();
        if (stopping) return;
        changed_.wait_for(lock, read ? poll_ : std::max(poll_, std::chrono::milliseconds(5000)),
                          [&] { return stopping_ || asked_ != asked; });
    }
}

}  // namespace kalvido::server
