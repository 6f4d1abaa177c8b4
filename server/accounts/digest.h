// A keyed BLAKE2b digest (libsodium's generic hash) of the account store's secrets.
#pragma once

#include <sodium.h>

#include <string>

namespace kalvido::server {

// 32 bytes; `key`, when given, must be 16 to 64 bytes long.
inline std::string digest(const std::string& data, const std::string& key = {}) {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                       key.size());
    return out;
}

}  // namespace kalvido::server
