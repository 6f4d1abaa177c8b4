// GET /v1/health: whether the service can serve (its account store and worker pool answer),
// and, asked with a challenge, the proof that it is the instance whose key the caller read.
#pragma once

#include <string>

#include "http/routes.h"

namespace kalvido::server {

inline constexpr const char* HEALTH_PATH = "/v1/health";

// HMAC-SHA256, as lower-case hex, of the challenge tied to `port` under `instance_key`.
std::string instance_proof(const std::string& instance_key, const std::string& challenge, int port);

// 200 {"status":"ok"} when the account store and the worker pool answer, 503
// {"status":"unavailable","detail":…} otherwise. With a challenge (null: none) and an
// instance key, the body carries "proof" either way; a malformed challenge is answered 400.
Reply health_reply(ServiceParts& parts, const std::string& instance_key, int port,
                   const char* challenge);

}  // namespace kalvido::server
