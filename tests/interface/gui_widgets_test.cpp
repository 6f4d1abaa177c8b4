// Shared widgets: e-mail check, icon shrinking, header, text-field menu, password switch,
// proposed folder, folder picker and folder preparation.
#include <fstream>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>

#include <gtest/gtest.h>

#include "gui_support_test.h"
#include "interface/gui/gui.h"
#include "interface/gui/widgets_detail.h"
#include "settings/config.h"
#include "support/test_support.h"

namespace kalvido::gui {
namespace {

using namespace detail;

using kalvido::testing::child;
using kalvido::testing::Host;
using kalvido::testing::TempDir;

TEST(ValidEmail, ChecksOnlyTheAtSignAndADotAfterTheLastOne) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"user@example.ru", true}, {"userexample.ru", false}, {"first.last@localhost", false},
        {"@example.ru", true},     {"user@.ru", true},        {"user@example.", true},
        {"a@b@mail.ru", true},     {"a@b.c@mail", false},     {"", false},
        {"почта@пример.рф", true},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(_valid_email(QString::fromUtf8(entry.text)), entry.valid) << entry.text;
    }
}

class IconTest : public ::testing::Test {
protected:
    // Each test gets its own base directory, and app_icon reads icon.png from it; TearDown resets
    // it to the default so later tests are unaffected.
    void SetUp() override { config::set_base_dir(folder_.path()); }
    void TearDown() override { config::set_base_dir(std::nullopt); }

    // A square icon whose every pixel tells its own position.
    void write_icon(int width) {
        QImage image(width, width, QImage::Format_ARGB32);
        for (int y = 0; y < width; ++y) {
            // Red holds x mod 256, green y mod 256 and blue a fixed 7, so any pixel of the shrunk
            // image reveals which source pixel was kept.
            for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, 7));
        }
        ASSERT_TRUE(image.save(native_text(folder_.path() / "icon.png"), "PNG"));
    }

    TempDir folder_;
};

TEST_F(IconTest, ShrinksByKeepingEveryFactorthPixelAndNeverEnlarges) {
    const struct {
        int width;
        int shown;
        int factor;
    } cases[] = {{34, 34, 1}, {67, 67, 1}, {68, 34, 2}, {256, 37, 7}, {20, 20, 1}};
    for (const auto& entry : cases) {
        write_icon(entry.width);
        const QImage icon = app_icon(34);
        ASSERT_FALSE(icon.isNull()) << entry.width;
        EXPECT_EQ(icon.width(), entry.shown) << entry.width;
        EXPECT_EQ(icon.height(), entry.shown) << entry.width;
        const int last = entry.shown - 1;
        // The result's pixel (last, 1) must come from source pixel (last*factor, factor). For
        // width 256: last is 36, the source x is 252, so red is 252 and green is 7.
        EXPECT_EQ(icon.pixel(last, 1), qRgb((last * entry.factor) % 256, entry.factor, 7))
            << entry.width;
    }
}

TEST_F(IconTest, MissingOrUndecodableFileGivesNoImageAndAHeaderWithoutIt) {
    // With no file at all, and again with a file that is not a PNG, the result is a null image.
    EXPECT_TRUE(app_icon(34).isNull());
    std::ofstream(folder_.path() / "icon.png") << "not a png";
    EXPECT_TRUE(app_icon(34).isNull());

    Host host;
    auto* frame = make_screen_frame(host.container(), 28);
    _header(frame, static_cast<QBoxLayout*>(frame->layout()), QStringLiteral("Вход"),
            QStringLiteral("Подзаголовок"));
    host.place(frame);
    EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("header_icon")), nullptr);
    // Without an icon the title starts right at the frame margin of 28 that was passed to
    // make_screen_frame.
    EXPECT_EQ(child<QLabel>(frame, "header_title")->mapTo(frame, QPoint(0, 0)).x(), 28);
}

TEST_F(IconTest, FileIsReadAnewAtEveryCallAndTheHeaderShowsIt) {
    write_icon(256);
    EXPECT_EQ(app_icon(34).width(), 37);
    // Writing a different file between calls changes the result, which shows that app_icon does
    // not cache.
    write_icon(68);
    EXPECT_EQ(app_icon(34).width(), 34);

    Host host;
    auto* frame = make_screen_frame(host.container(), 28);
    _header(frame, static_cast<QBoxLayout*>(frame->layout()), QStringLiteral("Вход"), QString());
    host.place(frame);
    auto* icon = child<QLabel>(frame, "header_icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixmap().width(), 34);
    // An empty subtitle QString means no subtitle label is created.
    EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("header_subtitle")), nullptr);
    const int title_x = child<QLabel>(frame, "header_title")->mapTo(frame, QPoint(0, 0)).x();
    // The title is offset by the margin of 28, the icon's width of 34 and a spacing of 12.
    EXPECT_EQ(title_x, 28 + 34 + 12);
}

class FieldMenuTest : public ::testing::Test {
protected:
    // The menu that a right click on the field opens.
    QMenu* right_click(QLineEdit* field) {
        const QPointF local(5, 5);
        // The press is sent directly to the field at (5, 5) in local coordinates. The context menu
        // is then found as a visible child QMenu once events have been processed.
        QMouseEvent press(QEvent::MouseButtonPress, local, field->mapToGlobal(local),
                          Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(field, &press);
        QApplication::processEvents();
        for (QMenu* menu : field->findChildren<QMenu*>()) {
            if (menu->isVisible()) return menu;
        }
        return nullptr;
    }

    QAction* entry(QMenu* menu, const char* text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == QString::fromUtf8(text)) return action;
        }
        // A missing entry records a non-fatal failure, so the test continues and reports any later
        // problems too.
        ADD_FAILURE() << "no entry " << text;
        return nullptr;
    }
};

TEST_F(FieldMenuTest, EveryTextFieldHasTheMenuAndCtrlA) {
    Host host;
    auto screen = build_register_frame(host.container(), {}, {}, {});
    host.place(screen.frame);
    // The code field exists only after switching to the code step, so this happens before the loop
    // looks it up.
    screen.controller.show_code_step();
    QApplication::processEvents();
    for (const char* name : {"email_field", "code_field", "password_field"}) {
        SCOPED_TRACE(name);
        auto* field = child<QLineEdit>(screen.frame, name);
        ASSERT_NE(field, nullptr);
        field->setText(QStringLiteral("abc def"));
        // With some text, the cursor mid-text and no selection, select-all is clearly
        // distinguishable from the starting state.
        field->setCursorPosition(2);

        QMenu* menu = right_click(field);
        ASSERT_NE(menu, nullptr);
        QStringList texts;
        for (QAction* action : menu->actions()) {
            // Separators are recorded as "|", so the expected string checks the menu's order as
            // well as its entries.
            texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
        }
        EXPECT_EQ(texts.join(QLatin1Char(',')).toStdString(),
                  "Вырезать,Копировать,Вставить,|,Выделить всё");
        EXPECT_FALSE(menu->isTearOffEnabled());
        entry(menu, "Выделить всё")->trigger();
        EXPECT_EQ(field->selectedText(), field->text());
        menu->close();

        field->deselect();
        EXPECT_TRUE(kalvido::testing::press_ctrl_a(field));
        EXPECT_EQ(field->selectedText(), QStringLiteral("abc def"));
        // The unchanged text shows that the key selected everything rather than typing a
        // character.
        EXPECT_EQ(field->text(), QStringLiteral("abc def"));
        // The same key under the Russian layout.
        field->deselect();
        EXPECT_TRUE(kalvido::testing::press_ctrl_a(field, 0x0424));
        EXPECT_EQ(field->selectedText(), QStringLiteral("abc def"));
        EXPECT_EQ(field->text(), QStringLiteral("abc def"));
    }
}

TEST_F(FieldMenuTest, ClipboardEntriesActLikeTheKeyboard) {
    Host host;
    auto screen = build_login_frame(host.container(), "", {}, {}, {});
    host.place(screen.frame);
    auto* email = child<QLineEdit>(screen.frame, "email_field");
    email->setText(QStringLiteral("user@mail.ru"));
    // This selects the first four characters, "user", which cut should remove and place on the
    // clipboard.
    email->setSelection(0, 4);
    QMenu* menu = right_click(email);
    ASSERT_NE(menu, nullptr);
    entry(menu, "Вырезать")->trigger();
    EXPECT_EQ(email->text(), QStringLiteral("@mail.ru"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("user"));
    menu->close();

    // With the cursor at the end, the paste appends the clipboard's "user".
    email->setCursorPosition(email->text().size());
    menu = right_click(email);
    entry(menu, "Вставить")->trigger();
    EXPECT_EQ(email->text(), QStringLiteral("@mail.ruuser"));
    email->selectAll();
    // The action works on the field's state at the moment it is triggered, so the selectAll done
    // after the menu opened is honoured.
    entry(menu, "Копировать")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("@mail.ruuser"));
    menu->close();

    // A masked field keeps its text off the clipboard, as its keyboard shortcuts do.
    auto* password = child<QLineEdit>(screen.frame, "password_field");
    password->setText(QStringLiteral("secret123"));
    password->selectAll();
    menu = right_click(password);
    entry(menu, "Копировать")->trigger();
    // The clipboard still holds the earlier copy, which proves nothing was taken from the masked
    // field.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("@mail.ruuser"));
    menu->close();
}

TEST(PasswordField, StartsMaskedAndTheSwitchShowsAndHidesTheText) {
    Host host;
    auto screen = build_login_frame(host.container(), "", {}, {}, {});
    host.place(screen.frame);
    auto* field = child<QLineEdit>(screen.frame, "password_field");
    auto* toggle = child<QAbstractButton>(screen.frame, "show_password_switch");
    ASSERT_TRUE(field && toggle);
    EXPECT_EQ(toggle->text(), QStringLiteral("Показать пароль"));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field),
              0x2022);

    // The painted track changes from white to the primary colour.
    const QPoint track_middle(2 + 34 / 2, toggle->height() / 2 - 5);
    // grab renders the widget into a pixmap, so the colour can be sampled even on the offscreen
    // platform.
    const QColor off = toggle->grab().toImage().pixelColor(track_middle);
    toggle->click();
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    const QColor on = toggle->grab().toImage().pixelColor(track_middle);
    EXPECT_EQ(off, QColor(Qt::white));
    EXPECT_EQ(on, role_colour(Role::Primary));
    toggle->click();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override { set_home_dir(home_.path()); }
    void TearDown() override {
        set_home_dir(std::nullopt);
        // The folder chooser hook is cleared too, so no test inherits another test's replacement
        // dialog.
        set_folder_chooser({});
    }
    TempDir home_;
};

TEST_F(FolderTest, ProposedFolderIsUnderDocumentsWhenThereIsOne) {
    const std::filesystem::path name = std::filesystem::u8path("Чеки на распознавание");
    // With no Documents folder the proposal sits directly under home; once Documents exists it
    // moves there. The call never creates the folder itself.
    EXPECT_EQ(_default_scan_folder(), home_.path() / name);
    std::filesystem::create_directory(home_.path() / "Documents");
    EXPECT_EQ(_default_scan_folder(), home_.path() / "Documents" / name);
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "Documents" / name));

    Host host;
    auto* frame = make_screen_frame(host.container(), 28);
    // An empty text makes the picker fill in the proposed folder, while a given text is shown
    // exactly as passed.
    const FolderPicker picker = _folder_picker(frame, QString());
    EXPECT_EQ(picker.field->text(), native_text(home_.path() / "Documents" / name));
    const FolderPicker given = _folder_picker(frame, QStringLiteral("D:\\Сканы"));
    EXPECT_EQ(given.field->text(), QStringLiteral("D:\\Сканы"));
}

TEST_F(FolderTest, BrowseStartsWhereTheTextPointsAndReplacesTheTextOnlyOnAPick) {
    Host host;
    auto* frame = make_screen_frame(host.container(), 28);
    const FolderPicker picker = _folder_picker(frame, QStringLiteral("x"));
    static_cast<QBoxLayout*>(frame->layout())->addWidget(picker.row);
    host.place(frame);
    auto* browse = child<QPushButton>(frame, "browse_button");
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->text(), QStringLiteral("Обзор…"));

    QString title;
    QString start;
    QWidget* owner = nullptr;
    QString answer;
    // The real dialog is replaced by a lambda that records its arguments; returning an empty
    // answer acts as a cancelled dialog.
    set_folder_chooser([&](QWidget* parent, const QString& t, const QString& s) {
        owner = parent;
        title = t;
        start = s;
        return answer;
    });
    const std::filesystem::path existing = home_.path() / "scans";
    std::filesystem::create_directory(existing);
    const struct {
        QString text;
        QString start;
    } cases[] = {
        {QStringLiteral("  ") + native_text(existing) + QStringLiteral(" "), native_text(existing)},
        {native_text(home_.path() / "missing"), native_text(home_.path())},
        {QStringLiteral("   "), QString()},
    };
    for (const auto& entry : cases) {
        picker.field->setText(entry.text);
        answer.clear();
        browse->click();
        EXPECT_EQ(title, QStringLiteral("Выберите папку для сканов"));
        EXPECT_EQ(owner, host.container());
        // cleanPath evens out separators and trailing slashes, so only the folder itself is
        // compared.
        EXPECT_EQ(QDir::cleanPath(start), QDir::cleanPath(entry.start)) << start.toStdString();
        EXPECT_EQ(picker.field->text(), entry.text);  // cancelled: unchanged
    }
    answer = QStringLiteral("/tmp/picked");
    browse->click();
    // A picked folder replaces the text, converted to native separators.
    EXPECT_EQ(picker.field->text(), QDir::toNativeSeparators(answer));
}

TEST_F(FolderTest, PrepareFolderCreatesOrExplains) {
    const std::filesystem::path base = home_.path();
    std::ofstream(base / "plain.txt") << "x";
    std::filesystem::create_directory(base / "ready");

    // Non-breaking and em spaces count as blank too. Nothing is created: the folder still holds
    // only plain.txt and ready, two entries.
    auto [none, empty_message] = _prepare_folder(QStringLiteral(" \t\u00a0\u2003 "));
    EXPECT_FALSE(none);
    EXPECT_EQ(empty_message, QStringLiteral("Укажите папку, в которую сканер сохраняет файлы."));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 2);

    // A leading tilde expands to the home directory set in SetUp, after the surrounding spaces are
    // trimmed.
    auto [tilde, tilde_message] = _prepare_folder(QStringLiteral("  ~/Сканы  "));
    ASSERT_TRUE(tilde) << tilde_message.toStdString();
    EXPECT_EQ(*tilde, base / std::filesystem::u8path("Сканы"));
    EXPECT_TRUE(std::filesystem::is_directory(*tilde));

    // Doubled slashes and "." parts are dropped along with the trailing slash, and every missing
    // level is created.
    auto [deep, deep_message] = _prepare_folder(native_text(base) + QStringLiteral("//a/./b//c/"));
    ASSERT_TRUE(deep) << deep_message.toStdString();
    EXPECT_EQ(*deep, base / "a" / "b" / "c");
    EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b" / "c"));

    auto [up, up_message] = _prepare_folder(native_text(base / "a" / ".." / "d"));
    ASSERT_TRUE(up) << up_message.toStdString();
    // ".." is kept in the returned path as written; it is not resolved lexically.
    EXPECT_EQ(*up, base / "a" / ".." / "d");

    const auto before = std::filesystem::last_write_time(base / "ready");
    auto [ready, ready_message] = _prepare_folder(native_text(base / "ready"));
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready_message.isEmpty());
    // An existing folder succeeds with no message, and its timestamp and emptiness show it was
    // left untouched.
    EXPECT_EQ(std::filesystem::last_write_time(base / "ready"), before);
    EXPECT_TRUE(std::filesystem::is_empty(base / "ready"));

    // A regular file standing at the path, or in place of a parent, must fail with the fixed
    // prefix followed by some detail.
    for (const std::filesystem::path& blocked : {base / "plain.txt", base / "plain.txt" / "x"}) {
        auto [failed, message] = _prepare_folder(native_text(blocked));
        EXPECT_FALSE(failed);
        EXPECT_TRUE(message.startsWith(QStringLiteral("Не удалось создать папку: ")))
            << message.toStdString();
        EXPECT_GT(message.size(), QStringLiteral("Не удалось создать папку: ").size());
    }
}

TEST_F(FolderTest, PrepareFolderKeepsARelativeTextRelative) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(native_text(home_.path())));
    auto [folder, message] = _prepare_folder(QStringLiteral("./rel/sub/"));
    // The working directory is process-wide, so it is restored right after the call, before any
    // assertion could end the test early.
    QDir::setCurrent(previous);
    ASSERT_TRUE(folder) << message.toStdString();
    // The leading "./" and the trailing slash are dropped, but the result stays relative, and the
    // folders are created under the current directory.
    EXPECT_EQ(*folder, std::filesystem::path("rel") / "sub");
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "rel" / "sub"));
}

}  // namespace
}  // namespace kalvido::gui
