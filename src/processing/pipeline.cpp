// Processing core: upload one scan (signing in again once when the token is refused) and
// record its receipts in the registry and the table files.
#include "processing/pipeline.h"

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

template <typename Append>
bool try_append(Append append, const json& row, const char* file_name) {
    try {
        append(row);
        return true;
    } catch (const std::exception& error) {
        common::log().error("Не удалось записать чек в {}: {}", file_name, error.what());
    } catch (...) {
        common::log().error("Не удалось записать чек в {}: {}", file_name, "неизвестная ошибка");
    }
    return false;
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

ScanOutcome process_and_store(api::HttpClient& client, const config::Settings& settings,
                              SessionState& state, const std::string& file_bytes,
                              const std::string& filename) {
    ScanOutcome outcome;
    outcome.result = _process_with_relogin(client, settings, state, file_bytes, filename);

    // Not held during the upload: only the writing of the files must not overlap.
    std::lock_guard<std::mutex> recording(recording_lock());
    for (const json& row : rows_of(outcome.result)) {
        std::lock_guard<std::timed_mutex> recording_row(row_lock());
        if (seen_receipts::seen_before(row)) {
            ++outcome.skipped;
            common::log().info("Чек уже записан ранее: {} руб., ФД {} - пропущен",
                       shown(row, "total_sum", "?"), shown(row, "fd", "?"));
            continue;
        }
        // A row the workbook did not take stays unrecorded, so the next scan writes it.
        if (!try_append(excel_store::append_receipt_row, row, excel_store::FILE_NAME)) continue;
        // The CSV is a mirror: a row it missed is still recorded.
        try_append(excel_store::append_csv_row, row, excel_store::CSV_FILE_NAME);
        seen_receipts::remember(row);
        outcome.saved_rows.push_back(row);
        common::log().info("Записан чек: {} руб., ФД {}", shown(row, "total_sum", "?"),
                   shown(row, "fd", "не прочитан"));
    }
    return outcome;
}

}  // namespace kalvido::pipeline
