// The receipt table files: workbook append, XLS regeneration, CSV append, retries.
#include "processing/excel_store.h"
#include "processing/excel_store_detail.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "common/memory.h"
#include "common/paths.h"
#include "common/text.h"
#include "processing/xlsx/append.h"
#include "processing/xlsx/package.h"
#include "settings/config.h"

namespace kalvido::excel_store {
namespace {

namespace fs = std::filesystem;
using detail::Access;

std::mutex seams_mutex;
std::function<void(std::chrono::duration<double>)> retry_sleep;
std::function<void(const fs::path&, Access)> access_hook;
std::function<void()> check_hook;

// Two appends in one process never interleave, even when a stopped watcher run is still
// finishing its scan while the next one starts.
std::mutex append_mutex;

void before_access(const fs::path& path, Access access) {
    std::function<void(const fs::path&, Access)> hook;
    {
        std::lock_guard<std::mutex> lock(seams_mutex);
        hook = access_hook;
    }
    if (hook) hook(path, access);
}

void run_check_hook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(seams_mutex);
        hook = check_hook;
    }
    if (hook) hook();
}

// Set once when the program ends: waits stop and no further attempt starts.
std::mutex interrupt_mutex;
std::condition_variable interrupt_signal;
bool interrupted = false;

void wait_between_attempts() {
    std::function<void(std::chrono::duration<double>)> sleeper;
    {
        std::lock_guard<std::mutex> lock(seams_mutex);
        sleeper = retry_sleep;
    }
    const std::chrono::duration<double> delay(RETRY_DELAY_SECONDS);
    if (sleeper) {
        sleeper(delay);
    } else {
        std::unique_lock<std::mutex> lock(interrupt_mutex);
        interrupt_signal.wait_for(lock, delay, [] { return interrupted; });
    }
}

bool retries_interrupted() {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    return interrupted;
}

// Table files another program has open, told once until that file is written again.
std::mutex told_mutex;
std::set<std::string> told_open_elsewhere;

void tell_open_elsewhere(const std::string& file_name, const fs::path& lock) {
    {
        std::lock_guard<std::mutex> guard(told_mutex);
        if (!told_open_elsewhere.insert(file_name).second) return;
    }
    const char* then = file_name == XLS_FILE_NAME ? "он будет обновлён, когда его закроют"
                                                  : "чеки будут дописаны, когда его закроют";
    common::log().warn(
        "{} открыт в другой программе (LibreOffice или Excel): {}. Если программа уже "
        "закрыта, удалите файл {}",
        file_name, then, common::path_to_utf8(lock.filename()));
}

void written(const std::string& file_name) {
    std::lock_guard<std::mutex> guard(told_mutex);
    told_open_elsewhere.erase(file_name);
}

// Refuses a table file that another program has open for editing.
void check_not_open_elsewhere(const std::string& file_name) {
    if (const auto lock = other_program_lock(file_name)) {
        tell_open_elsewhere(file_name, *lock);
        throw OpenElsewhere(file_name);
    }
}

// A spreadsheet program holding the file open, or a write-protected file.
bool is_permission_denied(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// The received value as text; nothing when it is missing or null.
std::optional<std::string> text_of(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

const nlohmann::json& field(const nlohmann::json& row, const char* name) {
    static const nlohmann::json missing;
    if (!row.is_object()) return missing;
    const auto found = row.find(name);
    return found == row.end() ? missing : *found;
}

double round_to_cents(double value) {
    char buffer[400];
    const auto printed =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    double rounded = 0;
    std::from_chars(buffer, printed.ptr, rounded);
    return rounded + 0.0;  // no negative zero
}

std::string money_text(double value) {
    char buffer[400];
    const auto printed =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    std::string text(buffer, printed.ptr);
    for (auto& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// A received text that a spreadsheet program would take for a formula gets a leading
// apostrophe, which makes it plain text there.
std::string inert_text(const std::string& text) {
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
        return text;
    }
    return "'" + text;
}

fs::path csv_path() {
    return config::base_dir() / fs::u8path(CSV_FILE_NAME);
}

fs::path csv_pending_path() {
    return config::base_dir() / fs::u8path(CSV_PENDING_FILE_NAME);
}

// The records that earlier appends could not write; empty when there are none.
std::string pending_csv_records() {
    try {
        return common::read_all(csv_pending_path());
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
}

size_t record_count(const std::string& records) {
    size_t count = 0;
    for (size_t at = records.find("\r\n"); at != std::string::npos;
         at = records.find("\r\n", at + 2)) {
        ++count;
    }
    return count;
}

// One attempt: the header when the file is new, the records still waiting, then `record`,
// in one write, so that they reach the file in the order they were made.
void append_csv_text(const std::string& record) {
    std::lock_guard<std::mutex> lock(append_mutex);
    const fs::path path = csv_path();
    before_access(path, Access::Write);
    check_not_open_elsewhere(CSV_FILE_NAME);
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) throw fs::filesystem_error("не удалось открыть файл", path, error);
    const std::string pending = pending_csv_records();
    std::string text;
    if (!exists) {
        text = "\xEF\xBB\xBF";
        for (const char* header : HEADERS) text += std::string(header) + ';';
        text.back() = '\r';
        text += '\n';
    }
    text += pending;
    text += record;
    common::append_all(path, text);
    written(CSV_FILE_NAME);
    if (pending.empty()) return;
    common::log().info("В {} дописаны отложенные записи: {}", CSV_FILE_NAME, record_count(pending));
    fs::remove(csv_pending_path(), error);
    if (error) {
        common::log().warn("Не удалось удалить {}: {}", CSV_PENDING_FILE_NAME, error.message());
    }
}

// Keeps a record the CSV did not take, to be written before the next one.
void keep_csv_record(const std::string& record) {
    std::lock_guard<std::mutex> lock(append_mutex);
    try {
        common::append_all(csv_pending_path(), record);
    } catch (const std::exception& error) {
        common::log().warn("Не удалось сохранить запись для {} в {}: {}", CSV_FILE_NAME,
                           CSV_PENDING_FILE_NAME, error.what());
    }
}

template <typename Attempt>
void with_retries(const char* file_name, int attempts, Attempt attempt) {
    for (int number = 1;; ++number) {
        std::exception_ptr denied;
        try {
            attempt();
            return;
        } catch (const std::system_error& error) {
            if (!is_permission_denied(error.code()) || number >= attempts ||
                retries_interrupted() || dynamic_cast<const OpenElsewhere*>(&error)) {
                throw;
            }
            denied = std::current_exception();
            common::log().warn(
                "{} занят (открыт в Excel?), повтор через {:.0f} сек (попытка {}/{})", file_name,
                RETRY_DELAY_SECONDS, number, RETRY_ATTEMPTS);
        }
        wait_between_attempts();
        if (retries_interrupted()) std::rethrow_exception(denied);
    }
}

// The new row's cells in the workbook.
std::vector<xlsx::NewCell> new_row(const nlohmann::json& row, const xlsx::CellFormats& formats,
                                   bool date1904) {
    std::vector<xlsx::NewCell> cells(3);
    auto& date_cell = cells[0];
    date_cell.style = formats.date;
    if (const auto date = parse_date(field(row, "date"))) {
        const auto serial = xlsx::date_serial(date->year, static_cast<unsigned>(date->month),
                                              static_cast<unsigned>(date->day), date1904);
        if (serial) {
            date_cell.kind = xlsx::NewCell::Kind::Number;
            date_cell.number = *serial;
        } else {
            // A date before the workbook's first day has no serial: keep it as text.
            date_cell.kind = xlsx::NewCell::Kind::Text;
            date_cell.text = std::string(common::trim(*text_of(field(row, "date"))));
        }
    }

    const auto& fd = field(row, "fd");
    auto& fd_cell = cells[1];
    if (fd.is_number()) {
        fd_cell.kind = xlsx::NewCell::Kind::Number;
        fd_cell.number = fd.get<double>();
        if (std::isfinite(fd_cell.number)) {
            fd_cell.number_text =
                fd.is_number_float() ? xlsx::number_text(fd_cell.number) : fd.dump();
        } else {
            fd_cell.kind = xlsx::NewCell::Kind::Blank;
        }
    } else if (const auto text = text_of(fd); text && !text->empty()) {
        fd_cell.kind = xlsx::NewCell::Kind::Text;
        fd_cell.text = *text;
    }

    auto& sum_cell = cells[2];
    sum_cell.style = formats.money;
    if (const auto sum = parse_money(field(row, "total_sum"))) {
        sum_cell.kind = xlsx::NewCell::Kind::Number;
        sum_cell.number = *sum;
    }
    return cells;
}

// Reads the package and appends the row; the new package bytes are still to be checked
// before they are written. The sheet's values go to `values_read` as soon as they are known.
xlsx::SavedAppend appended_package(const fs::path& path, const nlohmann::json& row,
                                   const xlsx::ValuesRead& values_read) {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error) throw fs::filesystem_error("не удалось открыть книгу", path, error);
    std::string existing;
    if (exists) {
        const auto size = fs::file_size(path, error);
        if (error) throw fs::filesystem_error("не удалось открыть книгу", path, error);
        if (size > xlsx::MAX_PACKAGE_BYTES) throw std::runtime_error("книга слишком велика");
        existing = common::read_all(path);
    }
    xlsx::AppendRequest request;
    request.headers.assign(std::begin(HEADERS), std::end(HEADERS));
    request.date_format = DATE_FORMAT;
    request.money_format = MONEY_FORMAT;
    request.value_rows = XLS_MAX_ROWS;
    return xlsx::append_unchecked(
        exists ? &existing : nullptr, request,
        [&row](const xlsx::CellFormats& formats, bool date1904) {
            return new_row(row, formats, date1904);
        },
        [&values_read](std::vector<xls::Row>&& values, uint32_t rows) {
            // Past the XLS's rows only the count matters, and the regeneration reports it.
            if (values.size() < rows) values.resize(rows);
            values_read(std::move(values), rows);
        });
}

fs::path workbook_path() {
    return config::base_dir() / fs::u8path(FILE_NAME);
}

fs::path xls_path() {
    return config::base_dir() / fs::u8path(XLS_FILE_NAME);
}

// The workbook with the row appended, as bytes to check and write.
xlsx::SavedAppend appended_workbook(const nlohmann::json& row,
                                    const xlsx::ValuesRead& values_read) {
    const fs::path path = workbook_path();
    before_access(path, Access::Read);
    check_not_open_elsewhere(FILE_NAME);
    try {
        return appended_package(path, row, values_read);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        // A damaged workbook is reported with its path and left as it is.
        throw std::runtime_error(common::path_to_utf8(path) + ": " + error.what());
    }
}

// The read-back check of the new workbook, reported as a damaged workbook is.
void check_workbook(xlsx::SavedAppend& saved) {
    try {
        saved.check();
        run_check_hook();
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(common::path_to_utf8(workbook_path()) + ": " + error.what());
    }
}

// The checked workbook written and flushed to disk beside the old one, not yet in its place.
common::PendingReplacement prepared_workbook(const std::string& bytes) {
    const fs::path path = workbook_path();
    before_access(path, Access::Write);
    return common::PendingReplacement(path, bytes);
}

// Runs `task` on a thread of its own, or, when no thread is to be had, when its result is
// asked for.
template <typename Task>
auto beside(Task task) {
    try {
        return std::async(std::launch::async, task);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, task);
    }
}

// Whether the XLS is to be rebuilt from these rows; says why not when it is not.
bool xls_wanted(const std::vector<xls::Row>& rows) {
    if (rows.size() > static_cast<size_t>(XLS_MAX_ROWS)) {
        common::log().warn(
            "В {} больше {} строк — старый формат их не вмещает, файл не обновляется", FILE_NAME,
            XLS_MAX_ROWS);
        return false;
    }
    if (const auto lock = other_program_lock(XLS_FILE_NAME)) {
        // Saved from there it would lose rows; every regeneration writes all of them.
        tell_open_elsewhere(XLS_FILE_NAME, *lock);
        return false;
    }
    return true;
}

// The XLS built from the sheet's values, on disk beside the old one, not yet in its place.
common::PendingReplacement prepared_xls(std::vector<xls::Row> rows) {
    for (auto& row : rows) {
        if (row.size() < 3) row.resize(3);
    }
    const std::vector<std::string> headers(std::begin(HEADERS), std::end(HEADERS));
    // The ФД column holds a text cell in every row, empty when the receipt has none.
    const std::vector<xls::ColumnFormat> columns = {{DATE_FORMAT}, {"", true}, {MONEY_FORMAT}};
    const std::string bytes = xls::build_workbook("Чеки", headers, rows, columns);
    rows = std::vector<xls::Row>();
    const fs::path path = xls_path();
    before_access(path, Access::Write);
    return common::PendingReplacement(path, bytes);
}

// Puts the prepared XLS in place and gives it back committed. Never throws: every failure
// becomes a warning, and the next row rebuilds the file from the workbook.
template <typename Prepare>
std::optional<common::PendingReplacement> commit_xls(Prepare prepare) {
    try {
        common::PendingReplacement replacement = prepare();
        replacement.commit();
        written(XLS_FILE_NAME);
        return replacement;
    } catch (const std::system_error& error) {
        if (is_permission_denied(error.code())) {
            common::log().warn("{} занят (открыт в Excel?), обновлю при следующем чеке",
                               XLS_FILE_NAME);
        } else {
            common::log().warn("Не удалось обновить {}: {}", XLS_FILE_NAME, error.what());
        }
    } catch (const std::exception& error) {
        common::log().warn("Не удалось обновить {}: {}", XLS_FILE_NAME, error.what());
    }
    return std::nullopt;
}

// The files the committed replacements took the place of are let go of on a thread of
// their own: removing a large file can take longer than the append did.
void let_go_beside(std::vector<common::PendingReplacement> done) {
    try {
        std::thread([done = std::move(done)] {}).detach();
    } catch (const std::system_error&) {
        // No thread to be had: they are let go of here.
    }
}

}  // namespace

std::optional<Date> parse_date(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = common::trim(value.get_ref<const std::string&>());
    const size_t first = text.find('.');
    const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits, size_t min_length, size_t max_length,
                           int& out) {
        if (digits.size() < min_length || digits.size() > max_length) return false;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
        }
        std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return true;
    };
    Date date;
    if (!number(text.substr(0, first), 1, 2, date.day) ||
        !number(text.substr(first + 1, second - first - 1), 1, 2, date.month) ||
        !number(text.substr(second + 1), 4, 4, date.year)) {
        return std::nullopt;
    }
    if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1) return std::nullopt;
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
    const int last_day = days_in_month[date.month - 1] + (date.month == 2 && leap ? 1 : 0);
    if (date.day > last_day) return std::nullopt;
    return date;
}

std::optional<double> parse_money(const nlohmann::json& value) {
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (auto& c : text) {
            if (c == ',') c = '.';
        }
        std::string_view digits = common::trim(text);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // Plain decimal notation only: digits with at most one point.
        size_t points = 0;
        size_t figures = 0;
        for (const char c : digits) {
            if (c == '.') {
                ++points;
            } else if (c >= '0' && c <= '9') {
                ++figures;
            } else {
                return std::nullopt;
            }
        }
        if (points > 1 || figures == 0) return std::nullopt;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number,
                                            std::chars_format::fixed);
        if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
            return std::nullopt;
        }
        if (negative) number = -number;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    return round_to_cents(number);
}

namespace detail {

fs::path _file_path() {
    return workbook_path();
}

std::vector<xls::Row> append_workbook_sync(const nlohmann::json& row) {
    std::vector<xls::Row> values;
    xlsx::SavedAppend saved = appended_workbook(
        row, [&values](std::vector<xls::Row>&& read, uint32_t) { values = std::move(read); });
    check_workbook(saved);
    prepared_workbook(saved.appended.bytes).commit();
    written(FILE_NAME);
    return values;
}

void _append_row_sync(const nlohmann::json& row) {
    std::lock_guard<std::mutex> lock(append_mutex);
    // An append's buffers run to megabytes on several threads: kept for the next append.
    common::keep_freed_memory(64 << 20);
    // The XLS is built from the sheet's values as soon as they are read back, and flushed
    // to disk while the workbook is put together, checked and flushed; the workbook is
    // flushed while it is checked. The workbook takes its place only once its check has
    // passed, and the XLS only once the workbook has taken its own. Every way out waits for
    // the work begun and removes what did not take its place.
    std::vector<xls::Row> values;
    std::future<common::PendingReplacement> xls;
    const auto values_read = [&values, &xls](std::vector<xls::Row>&& read, uint32_t) {
        values = std::move(read);
        if (xls_wanted(values)) xls = beside([&values] { return prepared_xls(std::move(values)); });
    };
    xlsx::SavedAppend saved = appended_workbook(row, values_read);
    std::future<common::PendingReplacement> book =
        beside([&saved] { return prepared_workbook(saved.appended.bytes); });
    check_workbook(saved);
    std::vector<common::PendingReplacement> done;
    done.push_back(book.get());
    done.back().commit();
    written(FILE_NAME);
    if (xls.valid()) {
        if (auto committed = commit_xls([&xls] { return xls.get(); })) {
            done.push_back(std::move(*committed));
        }
    }
    let_go_beside(std::move(done));
}

void _write_xls_sync(std::vector<xls::Row> rows) {
    if (!xls_wanted(rows)) return;
    commit_xls([&rows] { return prepared_xls(std::move(rows)); });
}

std::string csv_record(const nlohmann::json& row) {
    const auto date = text_of(field(row, "date"));
    const auto fd = text_of(field(row, "fd"));
    const auto sum = parse_money(field(row, "total_sum"));
    // The sum is a number formatted here, so its leading "-" is a sign, never a formula.
    return csv_field(inert_text(date.value_or(""))) + ';' + csv_field(inert_text(fd.value_or(""))) +
           ';' + (sum ? money_text(*sum) : std::string()) + "\r\n";
}

void _append_csv_sync(const nlohmann::json& row) {
    append_csv_text(csv_record(row));
}

}  // namespace detail

void append_receipt_row(const nlohmann::json& row, int attempts) {
    with_retries(FILE_NAME, attempts, [&row] { detail::_append_row_sync(row); });
}

void append_csv_row(const nlohmann::json& row) {
    const std::string record = detail::csv_record(row);
    try {
        with_retries(CSV_FILE_NAME, RETRY_ATTEMPTS, [&record] { append_csv_text(record); });
    } catch (...) {
        keep_csv_record(record);
        throw;
    }
}

OpenElsewhere::OpenElsewhere(const std::string& file_name)
    : std::system_error(std::make_error_code(std::errc::permission_denied),
                        file_name + " открыт в другой программе") {}

std::optional<fs::path> other_program_lock(const std::string& file_name) {
    const fs::path folder = config::base_dir();
    const fs::path candidates[] = {folder / fs::u8path(".~lock." + file_name + "#"),
                                   folder / fs::u8path("~$" + file_name)};
    for (const auto& lock : candidates) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(lock, error))) return lock;
    }
    return std::nullopt;
}

void interrupt_retries() {
    {
        std::lock_guard<std::mutex> lock(interrupt_mutex);
        interrupted = true;
    }
    interrupt_signal.notify_all();
}

void set_retry_sleep(std::function<void(std::chrono::duration<double>)> sleeper) {
    std::lock_guard<std::mutex> lock(seams_mutex);
    retry_sleep = std::move(sleeper);
}

void detail::set_access_hook(std::function<void(const fs::path&, Access)> hook) {
    std::lock_guard<std::mutex> lock(seams_mutex);
    access_hook = std::move(hook);
}

void detail::set_check_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(seams_mutex);
    check_hook = std::move(hook);
}

}  // namespace kalvido::excel_store
