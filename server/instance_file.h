// The instance file: while the service runs, its data folder names the port it listens on and
// a random key that only its own user can read, so that this user's desktop program finds the
// service and can tell it from anything else listening on the machine.
#pragma once

#include <filesystem>
#include <string>

namespace kalvido::server {

// 32 random bytes as lower-case hex.
std::string new_instance_key();

// Writes DATA_DIR/instance.json ({"port", "pid", "key"}) owner-only from its first byte and
// atomically (a new file renamed over the old), so a reader never sees half of it. Removes it
// again on destruction when it still holds this instance's key (a newer instance's file stays).
class InstanceFile {
public:
    InstanceFile(std::filesystem::path data_dir, int port, std::string key);
    ~InstanceFile();
    InstanceFile(const InstanceFile&) = delete;
    InstanceFile& operator=(const InstanceFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string key_;
};

}  // namespace kalvido::server
