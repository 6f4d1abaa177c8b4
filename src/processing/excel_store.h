// The three receipt table files beside the program: workbook, Excel 97-2003 copy, CSV.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvido::excel_store {

inline constexpr const char* FILE_NAME = "Чеки.xlsx";
inline constexpr const char* XLS_FILE_NAME = "Чеки.xls";
inline constexpr const char* CSV_FILE_NAME = "Чеки.csv";
// Records the CSV did not take (held open, write-protected), in order, until the next
// append writes them ahead of its own; kept on disk so that a restart does not lose them.
inline constexpr const char* CSV_PENDING_FILE_NAME = "Чеки.csv.очередь";
inline constexpr const char* HEADERS[3] = {"Дата", "ФД", "Сумма"};
inline constexpr const char* DATE_FORMAT = "DD.MM.YYYY";
inline constexpr const char* MONEY_FORMAT = "#,##0.00";
inline constexpr int RETRY_ATTEMPTS = 5;
inline constexpr double RETRY_DELAY_SECONDS = 3.0;
inline constexpr int XLS_MAX_ROWS = 65536;

struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const Date& other) const {
        return year == other.year && month == other.month && day == other.day;
    }
};

std::optional<Date> parse_date(const nlohmann::json& value);
std::optional<double> parse_money(const nlohmann::json& value);

// Appends one row to the workbook, then rebuilds the XLS from its sheet. Retries a locked
// workbook; throws the last permission-denied std::system_error after `attempts`, or any
// other failure at once. One attempt is a quiet try: no retry warning, no wait.
void append_receipt_row(const nlohmann::json& row, int attempts = RETRY_ATTEMPTS);
// Appends one record to the CSV, with the same retries and failures. Records kept from
// earlier failures go first; a record that fails is kept for the next append.
void append_csv_row(const nlohmann::json& row);

// A table file that another program has open for editing: LibreOffice leaves
// ".~lock.<name>#" beside it and Excel on a network share "~$<name>", without locking the
// file itself. Such a file is busy as if locked (code permission_denied), but is not retried
// at once: the other program keeps it for as long as the user works in it.
class OpenElsewhere : public std::system_error {
public:
    explicit OpenElsewhere(const std::string& file_name);
};

// The lock file another program left beside the named table file, if any.
std::optional<std::filesystem::path> other_program_lock(const std::string& file_name);

// Ends the waits between attempts at once, for the rest of the process (the program is
// ending): a retrying append then fails with its last permission-denied failure instead
// of trying again.
void interrupt_retries();

// Replaces the wait between attempts (tests); nullptr restores the real sleep.
void set_retry_sleep(std::function<void(std::chrono::duration<double>)> sleeper);

}  // namespace kalvido::excel_store
