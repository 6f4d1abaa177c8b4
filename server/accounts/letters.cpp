// The letter queue of the account store: letters wait in the store, sealed with a key made
// from the code key, until one node claims and sends each.
#include <sodium.h>

#include "accounts/accounts.h"

namespace kalvido::server {
namespace {

void put_field(std::string& out, const std::string& field) {
    const auto size = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    out += field;
}

bool take_field(const std::string& in, std::size_t& at, std::string& field) {
    if (in.size() - at < 4) return false;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(in[at++]);
    if (in.size() - at < size) return false;
    field = in.substr(at, size);
    at += size;
    return true;
}

std::string seal(const MailMessage& message, const std::string& key) {
    std::string plain;
    put_field(plain, message.to);
    put_field(plain, message.subject);
    put_field(plain, message.body);
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key.data()));
    sodium_memzero(plain.data(), plain.size());
    return out;
}

// Nothing when the letter was sealed with another key or is damaged.
std::optional<MailMessage> open_sealed(const std::string& sealed, const std::string& key) {
    constexpr std::size_t head = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < head) return std::nullopt;
    std::string plain(sealed.size() - head, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                   reinterpret_cast<const unsigned char*>(key.data())) != 0)
        return std::nullopt;
    MailMessage message;
    std::size_t at = 0;
    if (!take_field(plain, at, message.to) || !take_field(plain, at, message.subject) ||
        !take_field(plain, at, message.body))
        return std::nullopt;
    return message;
}

}  // namespace

void AccountStore::queue_letter(const MailMessage& message) {
    const std::string sealed = seal(message, letter_key_);
    std::lock_guard lock(mutex_);
    Statement(*db_, "INSERT INTO letters (sealed, queued_at, claimed_until) VALUES (?, ?, 0)")
        .bind(1, sealed)
        .bind(2, now())
        .step();
}

std::optional<AccountStore::Letter> AccountStore::claim_letter(std::chrono::seconds lease) {
    // One statement, so one transaction: on PostgreSQL the row lock skips letters another
    // node is claiming this very moment; SQLite runs one writer at a time anyway.
    const char* sql =
        db_->engine() == Engine::postgres
            ? "UPDATE letters SET claimed_until = ? WHERE id = (SELECT id FROM letters "
              "WHERE claimed_until <= ? ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
              "RETURNING id, sealed"
            : "UPDATE letters SET claimed_until = ? WHERE id = (SELECT id FROM letters "
              "WHERE claimed_until <= ? ORDER BY id LIMIT 1) RETURNING id, sealed";
    for (;;) {
        std::lock_guard lock(mutex_);
        const std::int64_t t = now();
        Statement row(*db_, sql);
        if (!row.bind(1, t + lease.count()).bind(2, t).step()) return std::nullopt;
        Letter letter;
        letter.id = row.integer(0);
        const auto message = open_sealed(row.text(1), letter_key_);
        if (message) {
            letter.message = *message;
            return letter;
        }
        // Sealed under a key no node has any more: nobody can ever send it.
        Statement(*db_, "DELETE FROM letters WHERE id = ?").bind(1, letter.id).step();
    }
}

void AccountStore::letter_done(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Statement(*db_, "DELETE FROM letters WHERE id = ?").bind(1, id).step();
}

std::int64_t AccountStore::letters_waiting() {
    std::lock_guard lock(mutex_);
    Statement row(*db_, "SELECT COUNT(*) FROM letters");
    row.step();
    return row.integer(0);
}

}  // namespace kalvido::server
