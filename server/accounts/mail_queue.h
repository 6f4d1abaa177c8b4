// Code messages sent from a background thread, never inside a request, and capped per
// client address and in total per hour.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/mailer.h"

namespace kalvido::server {

struct MailLimits {
    int per_client_per_hour = 20;  // messages asked for from one client address
    int total_per_hour = 200;      // messages of the whole service
};

class MailQueue {
public:
    // `log` receives one line per message that could not be delivered.
    MailQueue(Mailer& mailer, MailLimits limits, WallClock clock,
              std::function<void(const std::string&)> log);
    // Delivers what is queued, then ends the thread.
    ~MailQueue();
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;

    // Takes one message of `client`'s hourly share; false (and nothing taken) when the
    // client or the service has used its share.
    bool reserve(const std::string& client);
    void post(MailMessage message);
    // Returns once every posted message was handed to the mailer.
    void wait_idle();

private:
    void deliver();

    Mailer& mailer_;
    MailLimits limits_;
    WallClock clock_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MailMessage> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::map<std::string, std::deque<std::chrono::system_clock::time_point>> per_client_;
    std::deque<std::chrono::system_clock::time_point> total_;
    std::thread thread_;
};

}  // namespace kalvido::server
