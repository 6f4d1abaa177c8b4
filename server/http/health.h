// GET /v1/health: whether the service can serve (its account store and worker pool answer,
// and it is not draining), and, asked with a challenge, the proof that it is the instance
// whose key the caller read.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "http/routes.h"

namespace kalvido::server {

inline constexpr const char* HEALTH_PATH = "/v1/health";

// HMAC-SHA256, as lower-case hex, of the challenge tied to `port` under `instance_key`.
std::string instance_proof(const std::string& instance_key, const std::string& challenge, int port);

// Asks the account store and the worker pool at most once per `keep`, however often
// balancers, monitors and anyone else ask, and never twice at once: while one look is under
// way (a store that hangs), other callers get the last answer.
class HealthProbe {
public:
    explicit HealthProbe(ServiceParts& parts,
                         std::chrono::milliseconds keep = std::chrono::milliseconds(1000));
    // Empty when both answer, otherwise what does not, as a message for people.
    std::string trouble();

private:
    ServiceParts& parts_;
    std::chrono::milliseconds keep_;
    std::mutex look_;   // held while the store is asked
    std::mutex value_;  // guards the fields below
    bool known_ = false;
    std::chrono::steady_clock::time_point when_;
    std::string trouble_;
};

// 200 {"status":"ok"} when the account store and the worker pool answer and the service is
// not draining; 503 {"status":"unavailable" or "draining","detail":…} otherwise. With a
// challenge (null: none) and an instance key, the body carries "proof" either way; a
// malformed challenge is answered 400.
Reply health_reply(HealthProbe& probe, bool draining, const std::string& instance_key, int port,
                   const char* challenge);

}  // namespace kalvido::server
