// Admission to password hashing, fair between client addresses and bounded in every way.
#include "accounts/hashing_queue.h"

#include <algorithm>
#include <thread>

namespace kalvido::server {

// Admits callers to a bounded number of hashing slots: a caller takes a free slot at once only
// when nobody waits; otherwise it joins its client's deque in `queues_`, and its client joins
// `turn_` if it was not already waiting. A `Slot` destructor calls `leave`, which frees the slot
// and lets `grant_next` hand it to the oldest waiter of the client at the front of `turn_`,
// marking that waiter granted. `notify_all` then wakes every waiter, and each one checks only its
// own flag. All counters and queues change only under `mutex_`.
HashingQueue::HashingQueue(HashingLimits limits) : limits_(limits) {
    slots_ = limits_.at_once > 0
                 ? limits_.at_once
                 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

HashingQueue::Slot::~Slot() {
    if (queue_) queue_->leave();
}

HashingQueue::Slot HashingQueue::enter(const std::string& client) {
    Slot slot;
    std::unique_lock lock(mutex_);
    // Checking `waiting_ == 0` keeps a newcomer from taking a freed slot ahead of those already
    // queued.
    if (busy_ < slots_ && waiting_ == 0) {
        ++busy_;
        slot.queue_ = this;
        slot.admission_ = Admission::admitted;
        return slot;
    }
    auto& mine = queues_[client];
    if (mine.size() >= limits_.waiting_per_client || waiting_ >= limits_.waiting) {
        // When both limits are hit, the per-client one is reported.
        slot.admission_ = mine.size() >= limits_.waiting_per_client ? Admission::client_busy
                                                                    : Admission::queue_full;
        // `queues_[client]` has just created an empty deque; erasing it keeps refused clients out
        // of the map.
        if (mine.empty()) queues_.erase(client);
        return slot;
    }
    if (mine.empty()) turn_.push_back(client);
    auto waiter = std::make_shared<Waiter>();
    mine.push_back(waiter);
    ++waiting_;
    // `grant_next` already counted this waiter in `busy_` and removed it from the queues, so the
    // admitted path changes no counters.
    const bool granted =
        changed_.wait_for(lock, limits_.longest_wait, [&] { return waiter->granted; });
    if (!granted) {
        // Still queued: take it out again, and the client's turn with it when it was the last.
        auto& queue = queues_[client];
        // An ungranted waiter is still in its client's deque, so `find` cannot return end here.
        queue.erase(std::find(queue.begin(), queue.end(), waiter));
        --waiting_;
        if (queue.empty()) {
            queues_.erase(client);
            turn_.erase(std::find(turn_.begin(), turn_.end(), client));
        }
        slot.admission_ = Admission::timed_out;
        return slot;
    }
    slot.queue_ = this;
    slot.admission_ = Admission::admitted;
    return slot;
}

void HashingQueue::leave() {
    {
        std::lock_guard lock(mutex_);
        --busy_;
        grant_next();
    }
    changed_.notify_all();
}

void HashingQueue::grant_next() {
    if (turn_.empty() || busy_ >= slots_) return;
    const std::string client = turn_.front();
    turn_.pop_front();
    auto& queue = queues_[client];
    // A client is in `turn_` only while its deque is non-empty, so `front` exists.
    queue.front()->granted = true;
    queue.pop_front();
    --waiting_;
    ++busy_;
    if (queue.empty())
        queues_.erase(client);
    else
        turn_.push_back(client);  // the next waiter of this client comes after the others
}

}  // namespace kalvido::server
