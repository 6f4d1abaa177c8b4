// Settings store: folders, the settings file and its layout, the password's credential entry.
#include "settings/config.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "settings/config_detail.h"
#include "settings/platform_paths.h"

namespace kalvido::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* PASSWORD_KEY = "password";
constexpr const char* EMAIL_KEY = "email";
// Keys whose values the rest of the program reads as text.
const std::vector<std::string> KNOWN_KEYS = {"email", "password", "scan_folder", "server_url"};

struct StoreState {
    std::mutex mutex;
    std::optional<fs::path> base_dir;
    std::optional<fs::path> home_dir;
    std::optional<fs::path> documents_dir;
    std::shared_ptr<CredentialStore> credentials;
    // User name of the credential entry this run last read, wrote or found in a loaded
    // record: sign-out saves a record without "email", and the entry it has to remove is
    // still filed under the old address.
    std::optional<std::string> entry_user;
};

StoreState& state() {
    static StoreState state;
    return state;
}

// Until the program hands in the system's store, no password is kept anywhere.
class NoCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string&) override { return std::nullopt; }
    bool write(const std::string&, const std::string&) override { return false; }
    bool remove(const std::string&) override { return false; }
};

std::shared_ptr<CredentialStore> credentials() {
    StoreState& store = state();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (!store.credentials) store.credentials = std::make_shared<NoCredentialStore>();
    return store.credentials;
}

std::optional<std::string> entry_user() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().entry_user;
}

void set_entry_user(std::optional<std::string> user) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().entry_user = std::move(user);
}

fs::path home_dir() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().home_dir) return *state().home_dir;
    }
    return platform::home_dir();
}

// The whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A record usable by the rest of the program: one JSON object whose known keys hold text.
// Anything else (unreadable, not UTF-8, not JSON, another shape) is nullopt.
std::optional<Settings> read_record(const fs::path& path) {
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) return std::nullopt;
    // The parser rejects malformed UTF-8, inside strings and out, and skips a leading BOM.
    Settings parsed = Settings::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    for (const std::string& key : KNOWN_KEYS) {
        const auto found = parsed.find(key);
        if (found != parsed.end() && !found->is_string()) return std::nullopt;
    }
    return parsed;
}

Settings without_password(const Settings& values) {
    Settings kept = Settings::object();
    if (!values.is_object()) return kept;
    for (const auto& [key, value] : values.items()) {
        if (key != PASSWORD_KEY) kept[key] = value;
    }
    return kept;
}

bool has_key(const Settings& values, const char* key) {
    return values.is_object() && values.contains(key);
}

// Brings the credential entry in line with the record. Failures only mean the password is
// not kept beyond this run, so they are swallowed.
void sync_credentials(const Settings& values) {
    const std::shared_ptr<CredentialStore> store = credentials();
    const std::string user = text_of(values, EMAIL_KEY);
    const std::string password = text_of(values, PASSWORD_KEY);
    const std::optional<std::string> previous = entry_user();

    if (!password.empty()) {
        // One entry at most: an entry under another address is the old account's.
        if (previous && *previous != user) store->remove(*previous);
        if (store->write(user, password)) set_entry_user(user);
        return;
    }
    bool removed = store->remove(user);
    if (previous && *previous != user) removed = store->remove(*previous) && removed;
    if (removed) {
        set_entry_user(std::nullopt);
    } else if (!previous) {
        set_entry_user(user);
    }
}

fs::path weak(const fs::path& path) {
    std::error_code ignored;
    const fs::path result = fs::weakly_canonical(path, ignored);
    return result.empty() ? path.lexically_normal() : result;
}

bool file_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool is_blank(const std::string& text) {
    return common::trim(text).empty();
}

// The documents folder as the system names it ("~/Документы" in a Russian desktop).
fs::path documents_dir() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().documents_dir) return *state().documents_dir;
    }
    return platform::documents_dir();
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Other;
#endif
}

CredentialStore& credential_store() {
    return *credentials();
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().credentials = std::move(store);
    state().entry_user.reset();
}

fs::path executable_dir() {
    return platform::executable_dir();
}

ProgramDir detail::choose_program_dir(const fs::path& executable_dir, bool writable,
                                      const fs::path& documents) {
    if (writable && !platform::is_system_program_dir(executable_dir)) return {executable_dir, true};
    return {documents / "Kalvido", false};
}

ProgramDir program_dir() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().base_dir) return {*state().base_dir, true};
    }
    const fs::path executable = platform::executable_dir();
    return detail::choose_program_dir(executable, platform::is_writable_dir(executable),
                                      documents_dir());
}

fs::path base_dir() {
    const ProgramDir program = program_dir();
    if (!program.beside_executable) {
        std::error_code ignored;
        fs::create_directories(program.path, ignored);
    }
    return program.path;
}

void set_documents_dir(std::optional<fs::path> folder) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().documents_dir = std::move(folder);
}

void set_base_dir(std::optional<fs::path> folder) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().base_dir = std::move(folder);
}

void set_home_dir(std::optional<fs::path> folder) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().home_dir = std::move(folder);
}

fs::path config_dir(Platform platform, const std::optional<std::string>& appdata,
                    const fs::path& home) {
    if (platform == Platform::Windows) {
        if (appdata && !appdata->empty()) return fs::u8path(*appdata) / "Kalvido";
        return home / "AppData" / "Roaming" / "Kalvido";
    }
    return home / ".config" / "kalvido";
}

fs::path config_dir() {
    return config_dir(current_platform(), platform::appdata(), home_dir());
}

fs::path config_path() {
    return config_dir() / "config.json";
}

fs::path detail::_legacy_path() {
    // Only looked at: the documents folder's "Kalvido" is not created for it.
    return program_dir().path / "config.json";
}

std::string dump(const Settings& values, Platform platform) {
    const Settings kept = without_password(values);
    if (kept.empty()) return "{}";
    // Escapes only what JSON requires; text that is not UTF-8 (never produced by the program)
    // is written with replacement characters rather than failing the save.
    const std::string text =
        kept.dump(2, ' ', /*ensure_ascii=*/false, Settings::error_handler_t::replace);
    if (platform != Platform::Windows) return text;
    // Strings in the output never hold a raw line break, so every '\n' is a line end.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

Settings load() {
    const fs::path settings_path = config_path();
    const fs::path legacy_path = detail::_legacy_path();

    Settings record = Settings::object();
    bool from_legacy = false;
    if (file_exists(settings_path)) {
        std::optional<Settings> read = read_record(settings_path);
        if (!read) return Settings::object();
        record = std::move(*read);
    } else if (file_exists(legacy_path) && weak(legacy_path) != weak(settings_path)) {
        std::optional<Settings> read = read_record(legacy_path);
        if (!read) return Settings::object();
        record = std::move(*read);
        from_legacy = true;
    } else {
        return Settings::object();
    }

    const bool file_had_password = has_key(record, PASSWORD_KEY);
    const std::string user = text_of(record, EMAIL_KEY);
    set_entry_user(user);
    if (!file_had_password) {
        if (std::optional<std::string> secret = credentials()->read(user)) {
            record[PASSWORD_KEY] = *secret;
        }
    }

    if (from_legacy || file_had_password) {
        bool saved = false;
        try {
            save(record);
            saved = true;
        } catch (const std::exception&) {
            // Retried at the next start: the earlier file is still the only one.
        }
        // Only once the settings file exists is the earlier file's password dropped; after a
        // failed move it must still be there for the retry.
        if (saved && from_legacy && file_had_password) {
            try {
                common::replace_atomically(legacy_path, dump(record));
            } catch (const std::exception&) {
            }
        }
    }
    return record;
}

void save(const Settings& values) {
    const fs::path folder = config_dir();
    fs::create_directories(folder);
    // A new file takes the old one's place only once it is whole on disk: a full disk or a
    // power cut leaves the previous settings as they were.
    common::replace_atomically(folder / "config.json", dump(values));
    sync_credentials(values);
}

std::string text_of(const Settings& values, const std::string& key) {
    if (!values.is_object()) return {};
    const auto found = values.find(key);
    if (found == values.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool is_filled(const Settings& values, const std::string& key) {
    if (!values.is_object()) return false;
    const auto found = values.find(key);
    return found != values.end() && found->is_string() && !is_blank(found->get<std::string>());
}

bool has_account(const Settings& values) {
    for (const std::string& key : ACCOUNT_FIELDS) {
        if (!is_filled(values, key)) return false;
    }
    return true;
}

bool has_source(const Settings& values) {
    for (const std::string& key : SOURCE_FIELDS) {
        if (is_filled(values, key)) return true;
    }
    return false;
}

bool is_complete(const Settings& values) {
    return has_account(values) && has_source(values);
}

}  // namespace kalvido::config
