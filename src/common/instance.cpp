// The instance proof's signed text and the form of a challenge.
#include "common/instance.h"

namespace kalvido::common {

std::string instance_proof_text(const std::string& challenge, int port) {
    return "kalvido-instance:" + std::to_string(port) + ":" + challenge;
}

bool is_challenge_text(const std::string& text) {
    if (text.size() < 2 || text.size() > 256 || text.size() % 2 != 0) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace kalvido::common
