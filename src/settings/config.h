// Settings store: the per-user settings file, the password in the credential store,
// and the program's two folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvido::config {

// The settings record: keys keep the order of first insertion.
using Settings = nlohmann::ordered_json;

inline const std::vector<std::string> ACCOUNT_FIELDS = {"email", "password"};
inline const std::vector<std::string> SOURCE_FIELDS = {"scan_folder"};
inline constexpr const char* CREDENTIAL_SERVICE = "Kalvido";

// Which system's rules decide folder names and line ends; tests choose Windows on Linux.
enum class Platform { Windows, Other };
Platform current_platform();

// The operating system's per-user credential store, behind a small interface so that
// logic tests can use an in-memory one. Every call is bounded in time; a store that is
// missing, refuses or does not answer reports failure and never throws.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> read(const std::string& user) = 0;
    virtual bool write(const std::string& user, const std::string& secret) = 0;
    virtual bool remove(const std::string& user) = 0;
};

// The store used by load() and save(). None until the program hands in the system's (the
// desktop program does at start): without one, no password is kept.
CredentialStore& credential_store();
// Replaces the store; nullptr leaves none. Also forgets which entry this run last used.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The folder of the running executable.
std::filesystem::path executable_dir();

// Where the table files and the registry live (the program directory): the executable's
// folder when the user can write there (a portable copy), else "Kalvido" in the user's
// documents folder (an installed program, whose folder belongs to the system).
struct ProgramDir {
    std::filesystem::path path;
    bool beside_executable = true;
};
// Creates nothing.
ProgramDir program_dir();
// The program directory's path; the documents folder's "Kalvido" is created when missing
// (a failure shows at the first file written there).
std::filesystem::path base_dir();
// Tests put the program directory elsewhere (counted as the executable's folder); nullopt
// restores the real one.
void set_base_dir(std::optional<std::filesystem::path> folder);
// Tests put the documents folder elsewhere; nullopt restores the system's.
void set_documents_dir(std::optional<std::filesystem::path> folder);

// Home folder and APPDATA lookups are recomputed at every call.
std::filesystem::path config_dir();
std::filesystem::path config_dir(Platform platform, const std::optional<std::string>& appdata,
                                 const std::filesystem::path& home);
std::filesystem::path config_path();
// Tests point the home folder elsewhere.
void set_home_dir(std::optional<std::filesystem::path> folder);

// Never fails. A settings file it cannot use (unreadable, not UTF-8, not JSON, not one
// object, or "email", "password", "scan_folder" or "server_url" holding anything but text)
// gives the empty record; a leading UTF-8 byte-order mark is accepted. The password comes
// from the credential entry filed under the record's e-mail.
Settings load();
// Throws std::system_error (or std::filesystem::filesystem_error) when the file cannot be written;
// the file is replaced whole or not at all, so a failed save leaves the previous one intact.
// The credential entry then follows the record: written under the record's e-mail, or removed
// (also the entry this run last read or wrote under another e-mail, so that sign-out, which
// drops "email", leaves no password behind). Credential failures are not raised.
void save(const Settings& values);

// The file layout: two-space indent, ": ", non-ASCII as itself, "{}" when empty, no final line end.
std::string dump(const Settings& values, Platform platform = current_platform());

bool has_account(const Settings& values);
bool has_source(const Settings& values);
bool is_complete(const Settings& values);
// True when the key holds text that is not blank after trimming Unicode white space.
bool is_filled(const Settings& values, const std::string& key);
// The record's value of key as text, or empty text.
std::string text_of(const Settings& values, const std::string& key);

}  // namespace kalvido::config
