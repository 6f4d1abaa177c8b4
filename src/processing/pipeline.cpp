// Processing core: upload one scan (signing in again once when the token is refused) and
// record its receipts in the registry and the table files.
#include "processing/pipeline.h"
#include "processing/pipeline_detail.h"

#include "processing/excel_store.h"
#include "processing/seen_receipts.h"

namespace kalvido::pipeline {
namespace {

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
// counts as recorded.
void append_csv(const json& row) {
    try {
        excel_store::append_csv_row(row);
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

}  // namespace

bool hold_recording_for_exit(std::chrono::milliseconds timeout) {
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
    if (outcome.blocked_by.empty()) common::log().error("{}", message);
    outcome.blocked_by = file;
}

RowFate record_row(const json& row, int attempts, ScanOutcome& outcome) {
    std::lock_guard<std::timed_mutex> recording_row(row_lock());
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
    } catch (const std::exception& error) {
        // Not remembered: the row waits for the workbook to become usable.
        block(outcome, excel_store::FILE_NAME,
              std::string("Не удалось записать чек в ") + excel_store::FILE_NAME + ": " +
                  error.what());
        return RowFate::Blocked;
    }
    append_csv(row);
    seen_receipts::remember(row);
    outcome.saved_rows.push_back(row);
    common::log().info("Записан чек: {} руб., ФД {}", shown(row, "total_sum", "?"),
                       shown(row, "fd", "не прочитан"));
    return RowFate::Saved;
}

// Records the rows at `positions`, in order, up to the first that cannot be recorded; that
// one and the rest stay in `unwritten`.
void record_rows(ScanOutcome& outcome, std::vector<size_t> positions, int attempts) {
    // Not held during the upload: only the writing of the files must not overlap.
    std::lock_guard<std::mutex> recording(recording_lock());
    const json& rows = rows_of(outcome.result);
    for (size_t k = 0; k < positions.size(); ++k) {
        if (record_row(rows[positions[k]], attempts, outcome) == RowFate::Blocked) {
            outcome.unwritten.assign(positions.begin() + static_cast<std::ptrdiff_t>(k),
                                     positions.end());
            return;
        }
    }
    outcome.unwritten.clear();
}

}  // namespace

ScanOutcome process_and_store(api::HttpClient& client, const config::Settings& settings,
                              SessionState& state, const std::string& file_bytes,
                              const std::string& filename) {
    ScanOutcome outcome;
    outcome.result = detail::_process_with_relogin(client, settings, state, file_bytes, filename);
    std::vector<size_t> positions(rows_of(outcome.result).size());
    for (size_t k = 0; k < positions.size(); ++k) positions[k] = k;
    record_rows(outcome, std::move(positions), excel_store::RETRY_ATTEMPTS);
    return outcome;
}

void record_unwritten(ScanOutcome& outcome) {
    if (outcome.unwritten.empty()) return;
    record_rows(outcome, outcome.unwritten, 1);
}

}  // namespace kalvido::pipeline
