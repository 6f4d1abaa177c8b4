// The health route: a cheap look at the account store and the worker pool, and the instance
// proof under the key that only the service's own user can read.
#include "http/health.h"

#include <sodium.h>

#include "common/instance.h"

namespace kalvido::server {

std::string instance_proof(const std::string& instance_key, const std::string& challenge,
                           int port) {
    const std::string text = common::instance_proof_text(challenge, port);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(instance_key.data()),
                                instance_key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size());
    crypto_auth_hmacsha256_final(&state, mac);
    char hex[2 * sizeof mac + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return hex;
}

Reply health_reply(ServiceParts& parts, const std::string& instance_key, int port,
                   const char* challenge) {
    if (challenge && !common::is_challenge_text(challenge))
        return detail_reply(400,
                            "Запрос состояния принимает только challenge из шестнадцатеричных "
                            "цифр.");
    Reply reply;
    const bool accounts = parts.accounts.answers();
    const bool workers = parts.recognition.accepting();
    if (accounts && workers) {
        reply.body = {{"status", "ok"}};
    } else {
        reply.status = 503;
        reply.body = {{"status", "unavailable"},
                      {"detail", !accounts ? "Хранилище учётных записей не отвечает."
                                           : "Распознавание сканов остановлено."}};
    }
    if (challenge && !instance_key.empty())
        reply.body["proof"] = instance_proof(instance_key, challenge, port);
    return reply;
}

}  // namespace kalvido::server
