// Code messages sent from a background thread, never inside a request (the account store
// counts them against the caps when it issues them).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/mailer.h"

namespace kalvido::server {

class MailQueue {
public:
    // `log` receives one line per message that could not be delivered.
    MailQueue(Mailer& mailer, std::function<void(const std::string&)> log);
    // Delivers what is queued, then ends the thread.
    ~MailQueue();
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;

    void post(MailMessage message);
    // Returns once every posted message was handed to the mailer.
    void wait_idle();

private:
    void deliver();

    Mailer& mailer_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MailMessage> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvido::server
