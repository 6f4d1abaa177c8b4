// Code messages sent from a background thread, never inside a request (the account store
// counts them against the caps when it issues them). The letters wait in the account store,
// so that whichever node runs sends each exactly once, and none is lost when a node stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/mailer.h"

namespace kalvido::server {

class MailQueue {
public:
    // How long a claimed letter is this node's alone: longer than any send may take
    // (the mailer gives up after a minute), so that no other node sends it too.
    static constexpr std::chrono::seconds LEASE{300};

    // `log` receives one line per message that could not be delivered. Letters that other
    // nodes queue are looked for every `poll`.
    MailQueue(AccountStore& store, Mailer& mailer, std::function<void(const std::string&)> log,
              std::chrono::milliseconds poll = std::chrono::seconds(2));
    // Delivers what is queued and nobody else holds, then ends the thread.
    ~MailQueue();
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;

    // Puts the letter into the store; throws StorageError when it cannot.
    void post(MailMessage message);
    // Returns once a look at the store, begun after this call, found nothing more to send.
    void wait_idle();

private:
    void deliver();
    // Sends every letter it can claim; false when the store could not be read.
    bool send_waiting();

    AccountStore& store_;
    Mailer& mailer_;
    std::function<void(const std::string&)> log_;
    std::chrono::milliseconds poll_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t asked_ = 0;     // looks asked for
    std::uint64_t finished_ = 0;  // looks that found nothing more to send
    bool stopping_ = false;
    bool store_down_ = false;  // the delivering thread's own
    std::thread thread_;
};

}  // namespace kalvido::server
