// An in-memory credential store for logic tests: entries by user name, a switch that makes
// every call fail like an unavailable system store, and the calls it received.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/config.h"

namespace kalvido::testing {

class MemoryCredentialStore : public config::CredentialStore {
public:
    std::optional<std::string> read(const std::string& user) override {
        calls.push_back("read " + user);
        if (!available) return std::nullopt;
        const auto found = entries.find(user);
        if (found == entries.end()) return std::nullopt;
        return found->second;
    }
    bool write(const std::string& user, const std::string& secret) override {
        calls.push_back("write " + user);
        if (!available) return false;
        entries[user] = secret;
        return true;
    }
    bool remove(const std::string& user) override {
        calls.push_back("remove " + user);
        if (!available) return false;
        entries.erase(user);
        return true;
    }

    std::map<std::string, std::string> entries;
    std::vector<std::string> calls;
    bool available = true;
};

}  // namespace kalvido::testing
