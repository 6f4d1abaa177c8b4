// The health route: a cheap look at the account store and the worker pool, and the instance
// proof under the key that only the service's own user can read.
#include "http/health.h"

#include <sodium.h>

#include "common/instance.h"

namespace kalvido::server {

std::string instance_proof(const std::string& instance_key, const std::string& challenge,
                           int port) {
    // The HMAC runs incrementally over the text that binds the challenge to the port, keyed with
    // the instance key.
    const std::string text = common::instance_proof_text(challenge, port);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(instance_key.data()),
                                instance_key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size());
    crypto_auth_hmacsha256_final(&state, mac);
    // Two hex digits for each of the 32 MAC bytes, plus the terminator that sodium_bin2hex writes.
    char hex[2 * sizeof mac + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return hex;
}

HealthProbe::HealthProbe(ServiceParts& parts, std::chrono::milliseconds keep)
    : parts_(parts), keep_(keep) {}

std::string HealthProbe::trouble() {
    // Freshness is read under value_, since another caller may be storing a new answer.
    const auto fresh = [&] {
        std::lock_guard lock(value_);
        return known_ && std::chrono::steady_clock::now() - when_ < keep_;
    };
    if (fresh()) {
        std::lock_guard lock(value_);
        return trouble_;
    }
    // try_to_lock lets only one caller ask the store at a time, so a hanging store holds up at
    // most one request.
    std::unique_lock look(look_, std::try_to_lock);
    if (!look.owns_lock()) {
        {
            // Someone is asking right now: the last answer will do...
            std::lock_guard lock(value_);
            if (known_) return trouble_;
        }
        // ...unless there is none yet.
        look.lock();
        // Having waited for another caller's look, this caller reuses its answer instead of asking
        // again.
        if (fresh()) {
            std::lock_guard lock(value_);
            return trouble_;
        }
    }
    std::string trouble;
    // The store is asked first, and only one trouble is reported, so a silent store hides the
    // worker pool's state.
    if (!parts_.accounts.answers())
        trouble = "Хранилище учётных записей не отвечает.";
    else if (!parts_.recognition.accepting())
        trouble = "Распознавание сканов остановлено.";
    std::lock_guard lock(value_);
    known_ = true;
    when_ = std::chrono::steady_clock::now();
    trouble_ = trouble;
    return trouble_;
}

Reply health_reply(HealthProbe& probe, bool draining, const std::string& instance_key, int port,
                   const char* challenge) {
    // The challenge is checked before anything else, so a malformed one is answered 400 even while
    // draining.
    if (challenge && !common::is_challenge_text(challenge))
        return detail_reply(400,
                            "Запрос состояния принимает только challenge из шестнадцатеричных "
                            "цифр.");
    Reply reply;
    // While draining, the probe is not asked at all.
    const std::string trouble = draining ? std::string() : probe.trouble();
    if (draining) {
        reply.status = 503;
        reply.body = {{"status", "draining"}, {"detail", "Сервис останавливается."}};
    } else if (!trouble.empty()) {
        reply.status = 503;
        reply.body = {{"status", "unavailable"}, {"detail", trouble}};
    } else {
        reply.body = {{"status", "ok"}};
    }
    // The proof is added whatever the status, including 503; without an instance key there is
    // none.
    if (challenge && !instance_key.empty())
        reply.body["proof"] = instance_proof(instance_key, challenge, port);
    return reply;
}

}  // namespace kalvido::server
