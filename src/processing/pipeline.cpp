// Processing core: upload one scan (signing in again once when the token is refused) and
// record its receipts in the registry and the table files.
#include "processing/pipeline.h"
#include "processing/pipeline_detail.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "common/file_lock.h"
#include "common/paths.h"
#include "processing/excel_store.h"
#include "processing/seen_receipts.h"

namespace kalvido::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_blank(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case json::value_t::boolean:
            return !value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return value.get<double>() == 0.0;
        default:
            return false;
    }
}

// A row's member as the log shows it: text unchanged, other values in their JSON form,
// `placeholder` when the member is missing, null, empty, false or zero.
std::string shown(const json& row, const char* name, const char* placeholder) {
    if (!row.is_object()) return placeholder;
    const auto found = row.find(name);
    if (found == row.end() || is_blank(*found)) return placeholder;
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// The result's receipt rows; anything but a list counts as none.
const json& rows_of(const json& result) {
    static const json none = json::array();
    if (!result.is_object()) return none;
    const auto found = result.find("rows");
    if (found == result.end() || !found->is_array()) return none;
    return *found;
}

// The CSV is a mirror: a record it missed is kept for its next append, and the row still
// counts as recorded. A CSV open in another program has been reported once already.
void append_csv(const json& row) {
    try {
        excel_store::append_csv_row(row);
    } catch (const excel_store::OpenElsewhere&) {
    } catch (const std::exception& error) {
        common::log().error("Не удалось записать чек в {}: {}", excel_store::CSV_FILE_NAME,
                            error.what());
    }
}

}  // namespace

std::mutex& recording_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Held while one receipt goes into the workbook, the CSV and the registry, so that the
// program never ends between the workbook taking a row and the registry learning of it:
// the next start would then write that row a second time.
std::timed_mutex& row_lock() {
    static auto* lock = new std::timed_mutex();  // taken for good at exit, never destroyed
    return *lock;
}

// Set when the program ends: a receipt waiting for another copy's turn gives up.
std::atomic<bool> closing{false};

}  // namespace

bool hold_recording_for_exit(std::chrono::milliseconds timeout) {
    closing.store(true);
    excel_store::interrupt_retries();
    // Never released: no further row starts before the process is gone.
    return row_lock().try_lock_for(timeout);
}

namespace detail {

nlohmann::json _process_with_relogin(api::HttpClient& client, const config::Settings& settings,
                                     SessionState& state, const std::string& file_bytes,
                                     const std::string& filename) {
    try {
        return api::process_file(client, state.server_url, state.token, file_bytes, filename);
    } catch (const api::AuthError&) {
        common::log().info("Сессия устарела, вхожу заново...");
    }
    // Outside the handler, so that a failure here reaches the caller as itself.
    state.token = api::login(client, state.server_url, config::text_of(settings, "email"),
                             config::text_of(settings, "password"));
    return api::process_file(client, state.server_url, state.token, file_bytes, filename);
}

}  // namespace detail

namespace {

enum class RowFate { Saved, Skipped, Blocked };

// Notes the file that keeps a row from being recorded; told once per scan.
void block(ScanOutcome& outcome, const char* file, const std::string& message) {
    if (outcome.blocked_by.empty() && !message.empty()) common::log().error("{}", message);
    outcome.blocked_by = file;
}

bool contains(const std::vector<size_t>& positions, size_t position) {
    return std::find(positions.begin(), positions.end(), position) != positions.end();
}

void saved(const json& row, ScanOutcome& outcome) {
    outcome.saved_rows.push_back(row);
    common::log().info("Записан чек: {} руб., ФД {}", shown(row, "total_sum", "?"),
                       shown(row, "fd", "не прочитан"));
}

// Enters the key of a row the table files hold; a failure keeps the row waiting.
RowFate remember(const json& row, size_t position, ScanOutcome& outcome) {
    try {
        seen_receipts::remember(row);
    } catch (const std::exception& error) {
        if (!contains(outcome.in_tables, position)) outcome.in_tables.push_back(position);
        block(outcome, seen_receipts::FILE_NAME,
              std::string("Не удалось дописать ") + seen_receipts::FILE_NAME + ": " + error.what());
        return RowFate::Blocked;
    }
    outcome.in_tables.erase(
        std::remove(outcome.in_tables.begin(), outcome.in_tables.end(), position),
        outcome.in_tables.end());
    saved(row, outcome);
    return RowFate::Saved;
}

RowFate write_row(const json& row, size_t position, int attempts, ScanOutcome& outcome) {
    if (contains(outcome.in_tables, position)) return remember(row, position, outcome);
    bool seen = false;
    try {
        seen = seen_receipts::seen_before(row);
    } catch (const std::exception& error) {
        block(
            outcome, seen_receipts::FILE_NAME,
            std::string("Не удалось прочитать ") + seen_receipts::FILE_NAME + ": " + error.what());
        return RowFate::Blocked;
    }
    if (seen) {
        ++outcome.skipped;
        common::log().info("Чек уже записан ранее: {} руб., ФД {} - пропущен",
                           shown(row, "total_sum", "?"), shown(row, "fd", "?"));
        return RowFate::Skipped;
    }
    try {
        excel_store::append_receipt_row(row, attempts);
    } catch (const excel_store::OpenElsewhere&) {
        // Reported once by the table files; the row waits for the file to be closed.
        block(outcome, excel_store::FILE_NAME, {});
        return RowFate::Blocked;
    } catch (const std::exception& error) {
        // Not remembered: the row waits for the workbook to become usable.
        block(outcome, excel_store::FILE_NAME,
              std::string("Не удалось записать чек в ") + excel_store::FILE_NAME + ": " +
                  error.what());
        return RowFate::Blocked;
    }
    append_csv(row);
    return remember(row, position, outcome);
}

// One receipt, while this copy of the program has the table files to itself.
RowFate record_row(const json& row, size_t position, int attempts, ScanOutcome& outcome) {
    common::FileLock turn;
    common::FileLock::Result got = common::FileLock::Result::Unsupported;
    const fs::path lock_file = config::base_dir() / fs::u8path(TABLE_LOCK_FILE_NAME);
    try {
        got = turn.lock(
            lock_file, std::chrono::milliseconds(static_cast<long>(TABLE_LOCK_WAIT_SECONDS * 1000)),
            [] { return closing.load(); });
    } catch (const std::exception& error) {
        block(outcome, excel_store::FILE_NAME,
              std::string("Не удалось записать чек в ") + excel_store::FILE_NAME + ": " +
                  error.what());
        return RowFate::Blocked;
    }
    if (got == common::FileLock::Result::Busy) {
        block(outcome, excel_store::FILE_NAME,
              std::string(excel_store::FILE_NAME) +
                  " сейчас пишет другая копия программы, чеки подождут");
        return RowFate::Blocked;
    }
    if (got == common::FileLock::Result::Unsupported) {
        common::log().debug("{}: file locks unsupported here, writing without one",
                            common::path_to_utf8(lock_file));
    }
    return write_row(row, position, attempts, outcome);
}

void tell(const Progress& progress, const ScanOutcome& outcome) {
    if (!progress) return;
    try {
        progress(outcome);
    } catch (...) {
        // Keeping the outcome is the caller's business; recording goes on.
    }
}

// Records the rows at `positions`, in order, up to the first that cannot be recorded; that
// one and the rest stay in `unwritten`.
void record_rows(ScanOutcome& outcome, std::vector<size_t> positions, int attempts,
                 const Progress& progress) {
    // Not held during the upload: only the writing of the files must not overlap.
    std::lock_guard<std::mutex> recording(recording_lock());
    const json& rows = rows_of(outcome.result);
    outcome.unwritten = positions;
    for (size_t k = 0; k < positions.size(); ++k) {
        // Held until the outcome is told, so that the program never ends between a row
        // reaching the files and the caller learning of it.
        std::lock_guard<std::timed_mutex> recording_row(row_lock());
        const RowFate fate = record_row(rows[positions[k]], positions[k], attempts, outcome);
        if (fate != RowFate::Blocked) outcome.unwritten.erase(outcome.unwritten.begin());
        tell(progress, outcome);
        if (fate == RowFate::Blocked) return;
    }
}

}  // namespace

ScanOutcome process_and_store(api::HttpClient& client, const config::Settings& settings,
                              SessionState& state, const std::string& file_bytes,
                              const std::string& filename, const Progress& progress) {
    ScanOutcome outcome;
    outcome.result = detail::_process_with_relogin(client, settings, state, file_bytes, filename);
    std::vector<size_t> positions(rows_of(outcome.result).size());
    for (size_t k = 0; k < positions.size(); ++k) positions[k] = k;
    outcome.unwritten = positions;
    tell(progress, outcome);
    record_rows(outcome, std::move(positions), excel_store::RETRY_ATTEMPTS, progress);
    return outcome;
}

void record_unwritten(ScanOutcome& outcome, const Progress& progress) {
    if (outcome.unwritten.empty()) return;
    record_rows(outcome, outcome.unwritten, 1, progress);
}

}  // namespace kalvido::pipeline
