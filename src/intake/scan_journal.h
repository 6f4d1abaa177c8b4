// Memory of scans whose reply has arrived but whose rows or move are not finished, kept in
// the configuration folder so that neither a folder that blinks nor a restart uploads them
// a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "processing/pipeline.h"

namespace kalvido::folder_watch {

// "scan_journal.json" in the configuration folder, beside "config.json".
inline constexpr const char* JOURNAL_FILE_NAME = "scan_journal.json";
// A scan that is gone from its folder is forgotten this long after its last change.
inline constexpr std::chrono::hours JOURNAL_KEEP_MISSING{24 * 7};

std::filesystem::path journal_path();

// Which scan: its path, size and modification time, and a hash of its content.
struct ScanIdentity {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;  // in the file clock's ticks
    std::string hash;
    bool operator==(const ScanIdentity& other) const {
        return path == other.path && size == other.size && modified == other.modified &&
               hash == other.hash;
    }
};

// The identity of the file whose bytes were read; nullopt when it cannot be looked at.
std::optional<ScanIdentity> identify(const std::filesystem::path& path, const std::string& bytes);

// FNV-1a, 64 bits, as 16 hex digits: tells a rescan under the same name from the scan before.
std::string content_hash(const std::string& bytes);

struct JournalEntry {
    ScanIdentity scan;
    pipeline::ScanOutcome outcome;
    std::string move_to;  // the subfolder, once every row is recorded and only the move failed
};

// The journal file. Every change reads the file, changes one entry and replaces the file
// atomically, under a lock file shared with other copies of the program. A damaged journal
// is set aside with a log line; a journal that cannot be written is reported once, and the
// run goes on with what it keeps in memory.
class ScanJournal {
public:
    explicit ScanJournal(std::filesystem::path file = journal_path());

    std::optional<JournalEntry> find(const ScanIdentity& scan);
    // Replaces the entry of the same path.
    void put(const JournalEntry& entry);
    void remove(const std::filesystem::path& scan_path);
    // Forgets scans no longer in their folder whose entry is older than `keep`.
    void prune(std::chrono::hours keep = JOURNAL_KEEP_MISSING);

private:
    template <typename Change>
    void change(Change change);
    nlohmann::json read();
    void write(const nlohmann::json& journal);

    std::filesystem::path file_;
    bool told_unwritable_ = false;
};

// What the run does with the journal for one scan.
struct JournalSlot {
    ScanJournal* journal = nullptr;
    ScanIdentity scan;

    void keep(const pipeline::ScanOutcome& outcome, const std::string& move_to = {}) const;
    void drop() const;
    pipeline::Progress progress() const;
};

}  // namespace kalvido::folder_watch
