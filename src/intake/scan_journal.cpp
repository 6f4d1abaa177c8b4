// The scan journal: one JSON file of unfinished scans, changed one entry at a time.
#include "intake/scan_journal.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "common/file_lock.h"
#include "common/paths.h"
#include "settings/config.h"

namespace kalvido::folder_watch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A journal whose "version" differs, or is missing, fails well_formed and is set aside as damaged.
constexpr int VERSION = 1;
// How long change() waits for the lock file before going ahead without it.
constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// Whole seconds since the epoch: the "updated" stamp that prune compares, and the suffix of a
// damaged journal's new name.
std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

json positions_json(const std::vector<size_t>& positions) {
    json list = json::array();
    for (const size_t position : positions) list.push_back(position);
    return list;
}

// Every stored position must index a row of the reply: with 3 rows, [0, 2] passes and [3] throws,
// which well_formed turns into a damaged journal.
std::vector<size_t> positions_of(const json& list, size_t rows) {
    std::vector<size_t> positions;
    for (const auto& item : list) {
        const auto position = item.get<size_t>();
        if (position >= rows) throw std::out_of_range("row position past the reply's rows");
        positions.push_back(position);
    }
    return positions;
}

// A reply without a "rows" array counts as zero rows, so any stored position then makes the entry
// invalid.
size_t row_count(const json& result) {
    const auto rows = result.find("rows");
    return rows != result.end() && rows->is_array() ? rows->size() : 0;
}

// "updated" is stamped when the entry is written, not when the scan was processed.
json entry_json(const JournalEntry& entry) {
    const auto& outcome = entry.outcome;
    return {{"path", common::path_to_utf8(entry.scan.path)},
            {"size", entry.scan.size},
            {"modified", entry.scan.modified},
            {"hash", entry.scan.hash},
            {"updated", now_seconds()},
            {"reply", outcome.result},
            {"saved_rows", outcome.saved_rows},
            {"skipped", outcome.skipped},
            {"unwritten", positions_json(outcome.unwritten)},
            {"in_tables", positions_json(outcome.in_tables)},
            {"blocked_by", outcome.blocked_by},
            {"move_to", entry.move_to}};
}

// Throws a json exception when the entry is not one this program wrote.
JournalEntry entry_of(const json& item) {
    JournalEntry entry;
    // at() throws on a missing key and get<>() on a wrong type, so every field is required.
    entry.scan.path = common::path_from_utf8(item.at("path").get<std::string>());
    entry.scan.size = item.at("size").get<std::uintmax_t>();
    entry.scan.modified = item.at("modified").get<std::int64_t>();
    entry.scan.hash = item.at("hash").get<std::string>();
    auto& outcome = entry.outcome;
    outcome.result = item.at("reply");
    if (!outcome.result.is_object()) throw std::invalid_argument("reply is no object");
    outcome.saved_rows = item.at("saved_rows").get<std::vector<json>>();
    outcome.skipped = item.at("skipped").get<int>();
    // Counted before both position lists, which are checked against it.
    const size_t rows = row_count(outcome.result);
    outcome.unwritten = positions_of(item.at("unwritten"), rows);
    outcome.in_tables = positions_of(item.at("in_tables"), rows);
    outcome.blocked_by = item.at("blocked_by").get<std::string>();
    entry.move_to = item.at("move_to").get<std::string>();
    return entry;
}

// Checks every entry, so that a damaged journal shows when it is read, not later.
bool well_formed(const json& journal) {
    // value() gives 0 for a missing "version", which never equals VERSION.
    if (!journal.is_object() || journal.value("version", 0) != VERSION) return false;
    const auto scans = journal.find("scans");
    if (scans == journal.end() || !scans->is_array()) return false;
    try {
        // entry_of is called only for its throw; the parsed entries are discarded.
        for (const auto& item : *scans) entry_of(item);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

json empty_journal() {
    return {{"version", VERSION}, {"scans", json::array()}};
}

}  // namespace

fs::path journal_path() {
    return config::config_dir() / JOURNAL_FILE_NAME;
}

// Each byte is XORed in, then the hash is multiplied, wrapping modulo 2^64; an empty input yields
// the starting value.
std::string content_hash(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char text[17];
    // Zero-padding keeps every hash 16 digits long; the 17th char holds the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The size is that of the bytes read, so the identity describes what was uploaded even if the file
// changed since; a file whose time cannot be read gives nullopt.
std::optional<ScanIdentity> identify(const fs::path& path, const std::string& bytes) {
    std::error_code error;
    const auto modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return ScanIdentity{path, bytes.size(),
                        static_cast<std::int64_t>(modified.time_since_epoch().count()),
                        content_hash(bytes)};
}

ScanJournal::ScanJournal(fs::path file) : file_(std::move(file)) {}

// A missing file is the normal empty journal and is not logged; any other read error is logged at
// debug level and also gives an empty journal.
json ScanJournal::read() {
    std::string text;
    try {
        text = common::read_all(file_);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            common::log().debug("scan journal {} unreadable: {}", common::path_to_utf8(file_),
                                error.what());
        }
        return empty_journal();
    }
    // Parsing without exceptions yields a discarded value for bad JSON instead of throwing.
    json journal = json::parse(text, nullptr, false);
    if (!journal.is_discarded() && well_formed(journal)) return journal;
    // Kept for a person to look at; the scans in it will be uploaded again.
    fs::path aside = file_;
    aside += ".damaged-" + std::to_string(now_seconds());
    std::error_code error;
    // If the rename fails, the log names the original file and it is removed instead, so later
    // reads start empty rather than meeting the same damage.
    fs::rename(file_, aside, error);
    common::log().warn(
        "Журнал обработки сканов повреждён и отложен как {}: незаконченные сканы будут "
        "отправлены заново",
        common::path_to_utf8(error ? file_ : aside));
    if (error) fs::remove(file_, error);
    return empty_journal();
}

// dump(1) indents by one space. The warning is given once per run of failures: a successful write
// clears told_unwritable_, so a later failure warns again.
void ScanJournal::write(const json& journal) {
    std::error_code error;
    // A directory error is ignored here; replace_atomically then reports the failure.
    fs::create_directories(file_.parent_path(), error);
    try {
        common::replace_atomically(file_, journal.dump(1));
        told_unwritable_ = false;
    } catch (const std::system_error& failure) {
        if (told_unwritable_) return;
        told_unwritable_ = true;
        common::log().warn(
            "Не удалось сохранить журнал обработки сканов {}: {}. После перезапуска "
            "незаконченные сканы будут отправлены заново",
            common::path_to_utf8(file_), failure.code().message());
    }
}

// Read, change and write happen in that order under the lock, so each change starts from the file
// as other copies left it; `change` returns whether to write.
template <typename Change>
void ScanJournal::change(Change change) {
    common::FileLock turn;
    fs::path lock_file = file_;
    lock_file += ".lock";
    try {
        std::error_code error;
        fs::create_directories(file_.parent_path(), error);
        // When the lock stays busy for LOCK_WAIT or cannot be used, the change still goes ahead
        // unlocked.
        if (turn.lock(lock_file, LOCK_WAIT) == common::FileLock::Result::Busy) {
            common::log().debug("scan journal lock busy, changing it anyway");
        }
    } catch (const std::exception& error) {
        common::log().debug("scan journal lock unusable: {}", error.what());
    }
    json journal = read();
    // read() returns either a checked journal or an empty one, so "scans" is always an array here.
    if (change(journal["scans"])) write(journal);
}

// Runs under the lock but its change returns false, so nothing is written; if several entries
// match, the last one wins.
std::optional<JournalEntry> ScanJournal::find(const ScanIdentity& scan) {
    std::optional<JournalEntry> found;
    change([&](json& scans) {
        for (const auto& item : scans) {
            JournalEntry entry = entry_of(item);
            if (entry.scan == scan) found = std::move(entry);
        }
        return false;
    });
    return found;
}

// Dropping every entry of the same path before appending keeps at most one entry per path, so a
// rescan under the same name replaces the older entry.
void ScanJournal::put(const JournalEntry& entry) {
    const std::string path = common::path_to_utf8(entry.scan.path);
    change([&](json& scans) {
        json kept = json::array();
        for (auto& item : scans) {
            if (item.at("path") != path) kept.push_back(std::move(item));
        }
        kept.push_back(entry_json(entry));
        scans = std::move(kept);
        return true;
    });
}

// Writes only when an entry was actually removed.
void ScanJournal::remove(const fs::path& scan_path) {
    const std::string path = common::path_to_utf8(scan_path);
    change([&](json& scans) {
        json kept = json::array();
        for (auto& item : scans) {
            if (item.at("path") != path) kept.push_back(std::move(item));
        }
        const bool changed = kept.size() != scans.size();
        scans = std::move(kept);
        return changed;
    });
}

// An entry stays if its file still exists, if the check itself failed, or if it was updated within
// `keep`: with 168 hours, a missing scan updated 8 days ago goes, one updated 6 days ago stays.
void ScanJournal::prune(std::chrono::hours keep) {
    const std::int64_t oldest = now_seconds() - std::chrono::seconds(keep).count();
    change([&](json& scans) {
        json kept = json::array();
        for (auto& item : scans) {
            std::error_code error;
            const bool gone =
                !fs::exists(common::path_from_utf8(item.at("path").get<std::string>()), error) &&
                !error;
            // An entry without "updated" counts as time 0, so it goes as soon as its file is gone.
            if (!gone || item.value("updated", std::int64_t{0}) >= oldest) {
                kept.push_back(std::move(item));
            }
        }
        const bool changed = kept.size() != scans.size();
        scans = std::move(kept);
        return changed;
    });
}

// Without a journal this does nothing.
void JournalSlot::keep(const pipeline::ScanOutcome& outcome, const std::string& move_to) const {
    if (journal) journal->put({scan, outcome, move_to});
}

void JournalSlot::drop() const {
    if (journal) journal->remove(scan.path);
}

// The callback holds a copy of the slot, so it outlives this slot but still needs the journal
// alive; each report replaces the entry with an empty move_to.
pipeline::Progress JournalSlot::progress() const {
    if (!journal) return {};
    return [slot = *this](const pipeline::ScanOutcome& outcome) { slot.keep(outcome); };
}

}  // namespace kalvido::folder_watch
