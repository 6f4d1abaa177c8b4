// Inner steps of the table files, declared for the unit and its tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "processing/excel_store.h"
#include "processing/xls/xls_writer.h"

namespace kalvido::excel_store::detail {

// The workbook's path, the program directory joined with FILE_NAME.
std::filesystem::path _file_path();

// One attempt at the workbook append, followed by the XLS regeneration.
void _append_row_sync(const nlohmann::json& row);
// The workbook part of that attempt: gives the sheet's values after the append, rows[k - 1]
// holding row k.
std::vector<xls::Row> append_workbook_sync(const nlohmann::json& row);
// Rebuilds the XLS from the sheet's values: rows[k - 1] holds row k. Never throws; every
// failure becomes a warning.
void _write_xls_sync(std::vector<xls::Row> rows);
// One attempt at the CSV append.
void _append_csv_sync(const nlohmann::json& row);
// The CSV record of a receipt row, CR LF included.
std::string csv_record(const nlohmann::json& row);

// Tests simulate a table file held open by another program: the hook runs before each
// read and each write of a table file and may throw.
enum class Access { Read, Write };
void set_access_hook(std::function<void(const std::filesystem::path&, Access)> hook);
// Tests make the read-back check of a new workbook fail: the hook runs once the check has
// passed, while the workbook is being flushed, and may throw std::runtime_error.
void set_check_hook(std::function<void()> hook);

}  // namespace kalvido::excel_store::detail
