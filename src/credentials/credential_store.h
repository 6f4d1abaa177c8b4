// The system's credential store through qtkeychain, with every job bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "settings/config.h"

namespace kalvido::config {

// Entries are named CREDENTIAL_SERVICE; the user name is the key. The insecure plain-file
// fallback of qtkeychain stays off: without a real store the password is simply not kept.
//
// Jobs need a running Qt application and are run on its thread with a local event loop
// (user input excluded) until they answer or the time-out passes. Called without a
// QCoreApplication, or from another thread, the store counts as unavailable. A job that
// never answers blocks qtkeychain's job queue, so after a time-out every call fails at
// once until that job finishes after all.
class SystemCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{4000};

    explicit SystemCredentialStore(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    std::optional<std::string> read(const std::string& user) override;
    bool write(const std::string& user, const std::string& secret) override;
    bool remove(const std::string& user) override;

    // Why the last call failed, for diagnostics and tests; empty after a success.
    std::string last_error() const { return last_error_; }

private:
    std::chrono::milliseconds timeout_;
    std::string last_error_;
};

}  // namespace kalvido::config
