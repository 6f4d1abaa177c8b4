// Upload memory counted in all and per account.
#include "http/upload_memory.h"

namespace kalvido::server {

// The per-account limit is checked before the total, so an account over its share gets
// account_full even when the service is also full. Counts change only when both checks pass.
// Example: per_account 10, own 8, bytes 3 gives account_full, and nothing is taken.
UploadMemory::Refusal UploadMemory::take(std::int64_t account, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto it = by_account_.find(account);
    const std::size_t own = it == by_account_.end() ? 0 : it->second;
    if (own + bytes > per_account_) return Refusal::account_full;
    if (held_ + bytes > total_) return Refusal::service_full;
    held_ += bytes;
    by_account_[account] = own + bytes;
    return Refusal::none;
}

// Zero returns before locking. An account's entry is erased when it reaches zero, so by_account_
// holds only accounts that currently have memory taken.
void UploadMemory::give_back(std::int64_t account, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    const auto it = by_account_.find(account);
    if (it == by_account_.end()) return;
    it->second -= bytes;
    if (it->second == 0) by_account_.erase(it);
}

std::size_t UploadMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace kalvido::server
