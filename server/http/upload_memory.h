// The memory that upload bodies hold while they arrive and wait for their answer, counted
// in all and per account, so that no account can take what the others need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace kalvido::server {

class UploadMemory {
public:
    UploadMemory(std::size_t total, std::size_t per_account)
        : total_(total), per_account_(per_account) {}

    enum class Refusal { none, account_full, service_full };
    // Takes `bytes` for `account`; nothing is taken when refused.
    Refusal take(std::int64_t account, std::size_t bytes);
    void give_back(std::int64_t account, std::size_t bytes);
    std::size_t held() const;

private:
    std::size_t total_;
    std::size_t per_account_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::map<std::int64_t, std::size_t> by_account_;
};

}  // namespace kalvido::server
