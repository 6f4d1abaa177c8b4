// The local service's instance file and the proof of identity that the program asks of it:
// the file's name and the exact text that the service's instance key signs.
#pragma once

#include <string>

namespace kalvido::common {

// Written by kalvido-server into its data folder while it runs: its port, its process id and a
// random key, readable by the service's own user only.
inline constexpr const char* INSTANCE_FILE_NAME = "instance.json";

// A challenge is this many random bytes, sent as lower-case hex.
inline constexpr int CHALLENGE_BYTES = 32;

// The text whose HMAC-SHA256 under the instance key proves the service: the challenge tied to
// the port the program connected to, so that a listener relaying to the real service elsewhere
// gets a proof for the wrong port.
std::string instance_proof_text(const std::string& challenge, int port);

// True for 2 to 256 lower-case hex digits, an even count: the only challenge a service answers.
bool is_challenge_text(const std::string& text);

}  // namespace kalvido::common
