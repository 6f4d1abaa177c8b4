// Writing and removing the instance file.
#include "instance_file.h"

#include <sodium.h>

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "accounts/private_files.h"
#include "common/atomic_file.h"
#include "common/instance.h"

namespace kalvido::server {
namespace {

// Used both in the file's body and in the temporary file's name.
long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

}  // namespace

// sodium_init must succeed before randombytes_buf is used. hex has room for 64 digits and the
// terminating zero.
std::string new_instance_key() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

InstanceFile::InstanceFile(std::filesystem::path data_dir, int port, std::string key)
    : path_(data_dir / common::INSTANCE_FILE_NAME), key_(std::move(key)) {
    const nlohmann::json body = {{"port", port}, {"pid", process_id()}, {"key", key_}};
    // The temporary name carries the process id, so two instances starting at once do not write
    // the same temporary file. The rename then replaces path_ in one step.
    const std::filesystem::path fresh =
        data_dir / (std::string(common::INSTANCE_FILE_NAME) + "." + std::to_string(process_id()));
    write_private_file(fresh, body.dump() + "\n");
    std::error_code error;
    std::filesystem::rename(fresh, path_, error);
    if (error) {
        // The message is saved before remove() reuses `error`, so the thrown text names the
        // rename's failure.
        const std::string reason = error.message();
        std::filesystem::remove(fresh, error);
        throw std::runtime_error("cannot write " + path_.string() + ": " + reason);
    }
}

InstanceFile::~InstanceFile() {
    try {
        const auto now = nlohmann::json::parse(common::read_all(path_), nullptr, false);
        // A file holding another key belongs to a newer instance and is left in place.
        if (!now.is_object() || now.value("key", std::string()) != key_) return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    } catch (const std::exception&) {
        // Gone already, or unreadable: nothing of ours to remove.
    }
}

}  // namespace kalvido::server
