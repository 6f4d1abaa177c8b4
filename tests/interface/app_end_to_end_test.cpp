// The built program itself on a virtual X display: settings pointing at the loopback fake
// service, a scan dropped into the folder becomes rows in all three table files, and the
// window, closed in the middle of an upload, ends the program at once with intact files.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/test_support.h"

namespace kalvido::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Runs a reader nobody here wrote over a table file; its printout, or "" on failure.
std::string python(const std::string& code, const fs::path& file) {
    QProcess reader;
    reader.start(QStringLiteral(KALVIDO_PYTHON),
                 {QStringLiteral("-c"), QString::fromStdString(code),
                  QString::fromStdString(file.string())});
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        ADD_FAILURE() << "reader failed on " << file << ": "
                      << reader.readAllStandardError().toStdString();
        return {};
    }
    return reader.readAllStandardOutput().toStdString();
}

const char* const XLSX_ROWS =
    "import sys, openpyxl\n"
    "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
    "for row in ws.iter_rows(values_only=True): print('|'.join(str(v) for v in row))\n";
const char* const XLS_ROWS =
    "import sys, xlrd\n"
    "ws = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
    "for r in range(ws.nrows): print('|'.join(str(v) for v in ws.row_values(r)))\n";

// Inside the virtual display: a private session bus with an unlocked keyring when one can be
// had, then the program; the display's address is left for the test, then the exit code.
const char* const SESSION_SCRIPT = R"(#!/bin/sh
work="$1"; program="$2"
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    # The "login" collection of this temporary home takes the password without a prompt.
    mkdir -p "$HOME/.local/share/keyrings" && printf login > "$HOME/.local/share/keyrings/default"
    printf kalvido-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
fi
printf '%s\n%s\n' "$DISPLAY" "$XAUTHORITY" > "$work/display.tmp" && mv "$work/display.tmp" "$work/display"
"$program" > "$work/program.log" 2>&1 &
pid=$!
echo "$pid" > "$work/pid"
wait "$pid"
echo $? > "$work/exit.tmp" && mv "$work/exit.tmp" "$work/exit"
)";

TEST(AppEndToEnd, ScanBecomesRowsAndClosingTheWindowEndsTheProgram) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfb.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    const fs::path built = fs::path(QCoreApplication::applicationDirPath().toStdString()) / ".." /
                           "src" / "interface" / "kalvido";
    if (!fs::exists(built)) GTEST_SKIP() << "the program is not built: " << built;
    const QString bus = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));

    FakeService service;
    const nlohmann::json receipt = {{"date", "14.12.2026"},
                                    {"fd", "48213"},
                                    {"fn", "7380440700123456"},
                                    {"total_sum", "1520.50"}};
    service.queue_reply("/v1/process",
                        FakeReply::json(200, {{"rows", {receipt}}, {"unparsed_blocks", 0}}));
    // Every later upload hangs: the window is closed while one is in flight.
    FakeReply hanging = FakeReply::json(200, {{"rows", nlohmann::json::array()}});
    hanging.delay = 60s;
    service.set_reply("/v1/process", hanging);

    TempDir work;
    const fs::path program = work.path() / "Программа";
    const fs::path home = work.path() / "home";
    const fs::path scans = home / "Сканы";
    fs::create_directories(program);
    fs::create_directories(scans);
    fs::create_directories(home / ".config" / "kalvido");
    fs::copy_file(built, program / "kalvido");
    if (fs::exists(built.parent_path() / "icon.png")) {
        fs::copy_file(built.parent_path() / "icon.png", program / "icon.png");
    }
    {
        std::ofstream config(home / ".config" / "kalvido" / "config.json", std::ios::binary);
        config << nlohmann::ordered_json{{"email", "e2e@example.ru"},
                                         {"password", "secret1"},
                                         {"scan_folder", scans.string()},
                                         {"server_url", service.base_url()}}
                      .dump(2);
    }
    const fs::path script = work.path() / "session.sh";
    std::ofstream(script) << SESSION_SCRIPT;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    // A session of its own: a copy open elsewhere on this machine would take the launch over.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       QString::fromStdString((home / "run").string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    QStringList arguments = {QStringLiteral("-a"), QStringLiteral("-s"),
                             QStringLiteral("-screen 0 1024x800x24")};
    if (!bus.isEmpty()) arguments << bus << QStringLiteral("--");
    arguments << QStringLiteral("/bin/sh") << QString::fromStdString(script.string())
              << QString::fromStdString(work.path().string())
              << QString::fromStdString((program / "kalvido").string());
    QProcess session;
    session.setProcessEnvironment(environment);
    session.start(xvfb, arguments);
    ASSERT_TRUE(session.waitForStarted(10000));
    struct Cleanup {
        QProcess& session;
        const fs::path& work;
        ~Cleanup() {
            const std::string pid = read_all(work / "pid");
            if (!fs::exists(work / "exit") && !pid.empty()) {
                std::system(("kill " + std::to_string(std::stol(pid))).c_str());
            }
            session.waitForFinished(20000);
        }
    } cleanup{session, work.path()};

    // Watching starts by itself with complete settings: the run signs in.
    ASSERT_TRUE(wait_for([&] { return service.count("/v1/login") >= 1; }, 60s))
        << read_all(work.path() / "program.log");
    // A finished scan appears in one step, as a scanner's rename does.
    std::ofstream(scans / "scan.tmp", std::ios::binary) << "%PDF-1.4\nлист с чеками\n%%EOF\n";
    fs::rename(scans / "scan.tmp", scans / "лист 1.pdf");
    ASSERT_TRUE(wait_for([&] { return fs::exists(scans / "Обработано" / "лист 1.pdf"); }, 60s))
        << read_all(work.path() / "program.log");

    const std::string csv = read_all(program / "Чеки.csv");
    EXPECT_NE(csv.find("14.12.2026;48213;1520,50"), std::string::npos) << csv;
    const std::string xlsx = python(XLSX_ROWS, program / "Чеки.xlsx");
    EXPECT_NE(xlsx.find("48213"), std::string::npos) << xlsx;
    const std::string xls = python(XLS_ROWS, program / "Чеки.xls");
    EXPECT_NE(xls.find("48213"), std::string::npos) << xls;
    EXPECT_TRUE(fs::exists(program / "Чеки.реестр.txt"));

    // A second scan's upload hangs; meanwhile the window shows the log of the first.
    std::ofstream(scans / "scan.tmp", std::ios::binary) << "%PDF-1.4\nвторой лист\n%%EOF\n";
    fs::rename(scans / "scan.tmp", scans / "лист 2.pdf");
    ASSERT_TRUE(wait_for([&] { return service.count("/v1/process") >= 2; }, 60s));
    std::this_thread::sleep_for(1s);

    std::istringstream display_file(read_all(work.path() / "display"));
    std::string display, xauthority;
    std::getline(display_file, display);
    std::getline(display_file, xauthority);
    QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
    x.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    x.insert(QStringLiteral("XAUTHORITY"), QString::fromStdString(xauthority));
    const fs::path shot =
        fs::path(QCoreApplication::applicationDirPath().toStdString()) / "app_end_to_end.png";
    const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
    if (!import.isEmpty()) {
        QProcess grab;
        grab.setProcessEnvironment(x);
        grab.start(import, {QStringLiteral("-window"), QStringLiteral("root"),
                            QString::fromStdString(shot.string())});
        grab.waitForFinished(30000);
    }

    QProcess close;
    close.setProcessEnvironment(x);
    close.start(
        QStringLiteral(KALVIDO_PYTHON),
        {QStringLiteral(KALVIDO_SCRIPTS_DIR "/app_close_window.py"), QStringLiteral("Kalvido")});
    ASSERT_TRUE(close.waitForFinished(30000));
    ASSERT_EQ(close.exitCode(), 0) << close.readAllStandardError().toStdString();
    const auto closed = std::chrono::steady_clock::now();
    // Promptly, though the watcher is in the middle of an upload that lasts a minute.
    ASSERT_TRUE(wait_for([&] { return fs::exists(work.path() / "exit"); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
    EXPECT_EQ(read_all(work.path() / "exit"), "0\n");
    EXPECT_EQ(read_all(work.path() / "program.log").find("QObject"), std::string::npos)
        << read_all(work.path() / "program.log");

    // The interrupted scan stays for the next start; the tables are as they were.
    EXPECT_TRUE(fs::exists(scans / "лист 2.pdf"));
    EXPECT_EQ(read_all(program / "Чеки.csv"), csv);
    EXPECT_EQ(python(XLSX_ROWS, program / "Чеки.xlsx"), xlsx);
}

}  // namespace
}  // namespace kalvido::testing
