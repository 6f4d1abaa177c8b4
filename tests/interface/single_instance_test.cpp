// One copy per user session: a real second launch of the program hands over to the first copy
// and ends, a copy killed with its lock and socket left behind does not block the next one, and
// the first copy's window comes to the front whatever state it was in.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QWidget>

#include "app_fixture.h"
#include "interface/single_instance.h"
#include "support/test_support.h"

namespace kalvido::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path built_program() {
    return fs::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "src" /
           "interface" / "kalvido";
}

// The program started with its own home and runtime folder (where the session's lock lives),
// and without a local service to start.
class Launch {
public:
    Launch(const fs::path& home, const fs::path& runtime) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                           QString::fromStdString(runtime.string()));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           QString::fromStdString((home / ".config").string()));
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QString::fromStdString((home / ".local" / "share").string()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromStdString(built_program().string()), {});
    }
    ~Launch() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(built_program())) GTEST_SKIP() << "not built: " << built_program();
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // No service is started for an address in the settings.
        fs::create_directories(home.path() / ".config" / "kalvido");
        std::ofstream(home.path() / ".config" / "kalvido" / "config.json")
            << R"({"server_url": "http://127.0.0.1:9"})";
    }
    TempDir home;
    const fs::path runtime = home.path() / "run";
};

TEST_F(Session, ASecondLaunchShowsTheFirstCopyAndEnds) {
    app::SingleInstance first(runtime);
    ASSERT_TRUE(first.claim());
    int shown = 0;
    first.on_show_requested([&] { ++shown; });
    struct stat info {};
    ASSERT_EQ(::stat(first.server_name().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the socket is the user's alone";

    Launch second(home.path(), runtime);
    ASSERT_TRUE(wait_until([&] { return second.process.state() == QProcess::NotRunning; }, 20s));
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(fs::exists(home.path() / ".local" / "share" / "kalvido-server"))
        << "the second launch started nothing of its own";
}

TEST_F(Session, ACopyThatCrashedLeavesNothingThatBlocks) {
    Launch crashed(home.path(), runtime);
    ASSERT_TRUE(wait_until([&] { return fs::exists(runtime / "kalvido.socket"); }, 20s));
    ::kill(static_cast<pid_t>(crashed.process.processId()), SIGKILL);
    ASSERT_TRUE(crashed.process.waitForFinished(5000));
    ASSERT_TRUE(fs::exists(runtime / "kalvido.lock"));

    app::SingleInstance next(runtime);
    EXPECT_TRUE(next.claim()) << "a lock whose process is gone is free";
    int shown = 0;
    next.on_show_requested([&] { ++shown; });
    app::SingleInstance later(runtime);
    EXPECT_FALSE(later.claim());
    bool handed = false;
    // Answered on this thread's event loop, so the hand-over waits on a thread of its own.
    std::thread asking([&] { handed = later.hand_over(5s); });
    EXPECT_TRUE(wait_until([&] { return shown == 1; }));
    asking.join();
    EXPECT_TRUE(handed);
}

TEST(BringToFront, RestoresAMinimisedOrHiddenWindow) {
    QWidget window;
    window.showMinimized();
    app::bring_to_front(&window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    window.hide();
    app::bring_to_front(&window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

}  // namespace
}  // namespace kalvido::testing
