// Admission to password hashing: a few hashes at once (each takes 64 MiB and most of a core
// for a while), a bounded queue of waiting requests handed out in turn between client
// addresses, and a bounded wait, so that no address can crowd out the others and no
// request waits past the program's own time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kalvido::server {

struct HashingLimits {
    int at_once = 0;                     // hashes computed at once; 0: one per core
    std::size_t waiting = 32;            // requests waiting for a slot, in all
    std::size_t waiting_per_client = 4;  // of them from one client address
    std::chrono::milliseconds longest_wait{15000};
};

enum class Admission {
    admitted,
    client_busy,  // the address already has its share waiting
    queue_full,   // every waiting place is taken
    timed_out,    // no slot within the longest wait
};

class HashingQueue {
public:
    explicit HashingQueue(HashingLimits limits);
    HashingQueue(const HashingQueue&) = delete;
    HashingQueue& operator=(const HashingQueue&) = delete;

    // Holds a slot from a successful `enter` until destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : queue_(other.queue_), admission_(other.admission_) {
            other.queue_ = nullptr;
        }
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        Admission admission() const { return admission_; }
        bool admitted() const { return admission_ == Admission::admitted; }

    private:
        friend class HashingQueue;
        HashingQueue* queue_ = nullptr;
        Admission admission_ = Admission::queue_full;
    };

    // Waits for a slot for `client`. Thread-safe.
    Slot enter(const std::string& client);
    int at_once() const { return slots_; }

private:
    struct Waiter {
        bool granted = false;
    };
    void leave();
    void grant_next();

    HashingLimits limits_;
    int slots_ = 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    int busy_ = 0;
    std::size_t waiting_ = 0;
    // Waiters per client, oldest first; clients are served in turn, in `turn_` order.
    std::map<std::string, std::deque<std::shared_ptr<Waiter>>> queues_;
    std::deque<std::string> turn_;
};

}  // namespace kalvido::server
