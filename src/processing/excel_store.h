// The three receipt table files beside the program: workbook, Excel 97-2003 copy, CSV.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "processing/xls/xls_writer.h"

namespace kalvido::excel_store {

inline constexpr const char* FILE_NAME = "Чеки.xlsx";
inline constexpr const char* XLS_FILE_NAME = "Чеки.xls";
inline constexpr const char* CSV_FILE_NAME = "Чеки.csv";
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
// workbook; throws the last permission-denied std::system_error after RETRY_ATTEMPTS, or
// any other failure at once.
void append_receipt_row(const nlohmann::json& row);
// Appends one record to the CSV, with the same retries and failures.
void append_csv_row(const nlohmann::json& row);

// Ends the waits between attempts at once, for the rest of the process (the program is
// ending): a retrying append then fails with its last permission-denied failure instead
// of trying again.
void interrupt_retries();

// Replaces the wait between attempts (tests); nullptr restores the real sleep.
void set_retry_sleep(std::function<void(std::chrono::duration<double>)> sleeper);

std::filesystem::path _file_path();

// One attempt at the workbook append, followed by the XLS regeneration.
void _append_row_sync(const nlohmann::json& row);
// The workbook part of that attempt: gives the sheet's values after the append, rows[k - 1]
// holding row k.
std::vector<xls::Row> _append_workbook_sync(const nlohmann::json& row);
// Rebuilds the XLS from the sheet's values: rows[k - 1] holds row k. Never throws; every
// failure becomes a warning.
void _write_xls_sync(std::vector<xls::Row> rows);
// One attempt at the CSV append.
void _append_csv_sync(const nlohmann::json& row);
// The CSV record of a receipt row, CR LF included.
std::string _csv_record(const nlohmann::json& row);

// Tests simulate a table file held open by another program: the hook runs before each
// read and each write of a table file and may throw.
enum class Access { Read, Write };
void _set_access_hook(std::function<void(const std::filesystem::path&, Access)> hook);

}  // namespace kalvido::excel_store
