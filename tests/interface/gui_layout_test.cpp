// Every screen, in its fullest state, fits the smallest and the initial window: nothing
// leaves the frame, is cut off or overlaps.
#include <functional>

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include "gui_support_test.h"
#include "interface/gui/gui.h"
#include "settings/config.h"
#include "support/test_support.h"

namespace kalvido::gui {
namespace {

using kalvido::testing::Host;
using kalvido::testing::TempDir;

// A named screen builder: it takes the host's container and returns the frame to place.
struct Case {
    const char* name;
    std::function<QWidget*(QWidget*)> build;
};

// A long error message that stretches the error labels to their widest wrapped form.
const std::string LONG_ERROR =
    "Не удалось создать папку: Отказано в доступе — проверьте права на папку и попробуйте "
    "другую, например в документах";

// Each builder puts its screen into a full state: code steps shown, long errors set, busy flags
// on, long e-mail addresses and a long status text, so the size checks meet the worst layout.
std::vector<Case> cases() {
    return {
        {"welcome", [](QWidget* c) { return build_welcome_frame(c, {}, {}); }},
        {"register",
         [](QWidget* c) {
             auto s = build_register_frame(c, {}, {}, [] {});
             s.controller.show_code_step();
             s.controller.show_error(LONG_ERROR);
             s.controller.set_busy(CodeStep::Send, true);
             return s.frame;
         }},
        {"reset",
         [](QWidget* c) {
             auto s = build_reset_frame(c, "someone.with.a.long.name@example.com", {}, {}, [] {});
             s.controller.show_code_step();
             s.controller.show_error(LONG_ERROR);
             return s.frame;
         }},
        {"login",
         [](QWidget* c) {
             auto s = build_login_frame(c, "me@mail.ru", {}, {}, [] {});
             s.controller.show_error(LONG_ERROR);
             return s.frame;
         }},
        {"folder",
         [](QWidget* c) {
             auto s = build_folder_frame(c, "", {}, [] {});
             s.controller.show_error(LONG_ERROR);
             return s.frame;
         }},
        {"status",
         [](QWidget* c) {
             auto s = build_status_frame(c, {}, {}, {}, "/home/user/Documents/Сканы");
             s.set_status("auth_error");
             return s.frame;
         }},
        {"settings",
         [](QWidget* c) {
             auto s = build_settings_frame(c, "someone.with.a.long.name@example.com", "", {}, {},
                                           {}, [] {});
             s.controller.show_error(LONG_ERROR);
             s.controller.set_busy(true);
             return s.frame;
         }},
        {"help", [](QWidget* c) { return build_help_frame(c, "/home/user/Сканы", [] {}); }},
    };
}

// Copies the icon from the source tree into a temporary folder and makes it both the base and the
// home directory; copy_file throws if the icon is missing, so the test fails in SetUp.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shipped icon, so that headers are as tall as in the program.
        const std::filesystem::path icon =
            std::filesystem::path(__FILE__).parent_path() / "../../src/interface/gui/icon.png";
        std::filesystem::copy_file(icon, folder_.path() / "icon.png");
        config::set_base_dir(folder_.path());
        set_home_dir(folder_.path());
    }
    void TearDown() override {
        config::set_base_dir(std::nullopt);
        set_home_dir(std::nullopt);
    }
    TempDir folder_;
};

// Each case is built in a fresh host for both sizes: the frame must match the host exactly, its
// minimum size hint must fit inside it, and every fault reported by layout_faults becomes a
// separate failure.
TEST_F(LayoutTest, EveryScreenFitsTheSmallestAndTheInitialWindow) {
    for (const QSize size : {QSize(640, 600), QSize(700, 760)}) {
        for (const Case& entry : cases()) {
            // Tags every failure with the screen name and window width so the failing combination
            // is visible.
            SCOPED_TRACE(std::string(entry.name) + " at " + std::to_string(size.width()));
            Host host(size.width(), size.height());
            QWidget* frame = entry.build(host.container());
            host.place(frame);
            host.resize(size.width(), size.height());
            EXPECT_EQ(frame->size(), size);
            const QSize needed = frame->minimumSizeHint();
            EXPECT_LE(needed.width(), size.width());
            EXPECT_LE(needed.height(), size.height());
            for (const std::string& fault : kalvido::testing::layout_faults(frame)) {
                ADD_FAILURE() << fault;
            }
        }
    }
}

}  // namespace
}  // namespace kalvido::gui
