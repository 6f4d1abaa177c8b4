// Help screen: content order, text styles, the optional folder section, read-only text.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "gui_support_test.h"
#include "interface/gui/gui.h"

namespace kalvido::gui {
namespace {

using kalvido::testing::child;
using kalvido::testing::Host;

// Snapshot of one text block: its text, whether its block-level character format is bold, and its
// top, bottom and left margins.
struct Line {
    QString text;
    bool bold;
    qreal top;
    qreal bottom;
    qreal indent;
};

// Walks the document from begin() until the block is invalid; boldness comes from the block's
// character format, not from the formats of individual characters inside it.
std::vector<Line> lines_of(QTextEdit* text) {
    std::vector<Line> lines;
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        lines.push_back({block.text(), block.charFormat().font().bold(), format.topMargin(),
                         format.bottomMargin(), format.leftMargin()});
    }
    return lines;
}

// Bold blocks must have margins 12/4/0 and plain blocks a bottom margin of 10 and an indent of 18;
// only non-empty bold blocks count as headings, which must appear in the listed order.
TEST(HelpScreen, StepsThenTheNoteAndNoFolderSectionWithoutAFolder) {
    Host host;
    QWidget* frame = build_help_frame(host.container(), "", {});
    host.place(frame);
    auto* text = child<QTextEdit>(frame, "help_text");
    const std::vector<Line> lines = lines_of(text);
    std::vector<std::string> headings;
    for (const Line& line : lines) {
        if (line.bold && !line.text.isEmpty()) headings.push_back(line.text.toStdString());
        // Empty bold blocks serve as spacers: they keep heading margins but are left out of the
        // heading list.
        if (line.bold) {
            EXPECT_EQ(line.top, 12);
            EXPECT_EQ(line.bottom, 4);
            EXPECT_EQ(line.indent, 0);
        } else {
            EXPECT_EQ(line.bottom, 10);
            EXPECT_EQ(line.indent, 18);
        }
    }
    EXPECT_EQ(headings, (std::vector<std::string>{
                            "Шаг 1. Наклейте чеки на лист \u04104",
                            "Шаг 2. Отсканируйте лист в папку",
                            "Шаг 3. Программа заберёт файл сама",
                            "Шаг 4. Заберите таблицу",
                            "Шаг 5. Сверьте, всё ли распозналось",
                            "Про номер ФД — проверяйте его",
                        }));
    // Each heading is followed by its body; step 2's body is two paragraphs.
    EXPECT_TRUE(lines[1].text.startsWith(QStringLiteral("Как для авансового отчёта.")));
    // lines[0] is the first heading and lines[1] its body, lines[2] is step 2's heading, and
    // lines[3] and lines[4] are the two paragraphs of its body, hence lines[4] is not bold.
    EXPECT_TRUE(lines[3].text.endsWith(QStringLiteral("этого достаточно.")));
    EXPECT_TRUE(lines[4].text.startsWith(QStringLiteral("Фотографировать телефоном")));
    EXPECT_FALSE(lines[4].bold);
    EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("Excel и 1\u0421)")));
    const QString plain = text->toPlainText();
    EXPECT_FALSE(plain.contains(QStringLiteral("Ваша папка для сканов")));
    // Without a folder the text ends with the last note paragraph; the first bullet follows a
    // blank line and the second follows a single newline.
    EXPECT_TRUE(plain.endsWith(QStringLiteral("что QR прочитается.\n")));
    EXPECT_TRUE(plain.contains(QStringLiteral("\n\n  •  Из QR-кода чека — точно.")));
    EXPECT_TRUE(plain.contains(QStringLiteral("быть не может.\n  •  Из текста рядом")));
}

// A folder with trailing spaces is shown untrimmed; the last four blocks are an empty bold spacer,
// the bold folder heading, the folder line indented like a body, and a final empty block.
TEST(HelpScreen, FolderSectionEndsTheTextIndentedLikeABody) {
    Host host;
    QWidget* frame = build_help_frame(host.container(), "C:\\Сканы  ", {});
    host.place(frame);
    const std::vector<Line> lines = lines_of(child<QTextEdit>(frame, "help_text"));
    ASSERT_GE(lines.size(), 4u);
    const size_t n = lines.size();
    EXPECT_TRUE(lines[n - 1].text.isEmpty());
    EXPECT_EQ(lines[n - 2].text, QStringLiteral("C:\\Сканы  "));
    EXPECT_EQ(lines[n - 2].indent, 18);
    EXPECT_EQ(lines[n - 3].text, QStringLiteral("Ваша папка для сканов"));
    EXPECT_TRUE(lines[n - 3].bold);
    EXPECT_TRUE(lines[n - 4].text.isEmpty());
    EXPECT_TRUE(lines[n - 4].bold);
}

TEST(HelpScreen, InstalledProgramNamesTheFolderOfItsTablesInStepFour) {
    Host host;
    // Returns the block after the step 4 heading, or an empty string if that heading is absent,
    // which then fails the startsWith checks.
    const auto step_four = [&](const std::string& tables_folder) {
        QWidget* frame = build_help_frame(host.container(), "", {}, tables_folder);
        const std::vector<Line> lines = lines_of(child<QTextEdit>(frame, "help_text"));
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].text == QStringLiteral("Шаг 4. Заберите таблицу"))
                return lines[i + 1].text;
        }
        return QString();
    };
    // An empty tables folder keeps the "next to the program" wording; a non-empty one puts that
    // path into the sentence instead.
    EXPECT_TRUE(step_four("").startsWith(QStringLiteral(
        "Строки добавляются в таблицу рядом с программой: дата, номер ФД и сумма.")));
    EXPECT_TRUE(step_four("/home/buh/Документы/Kalvido")
                    .startsWith(QStringLiteral("Строки добавляются в таблицу в папке "
                                               "/home/buh/Документы/Kalvido: дата, номер ФД и "
                                               "сумма.")));
}

TEST(HelpScreen, WrapsWithTheIndentOnContinuationRowsAndNeverScrollsSideways) {
    // A 640-pixel-wide host forces the first body paragraph onto several rows.
    Host host(640, 600);
    QWidget* frame = build_help_frame(host.container(), "", {});
    host.place(frame);
    auto* text = child<QTextEdit>(frame, "help_text");
    // The block after the first heading is step 1's body.
    QTextBlock body = text->document()->begin().next();
    ASSERT_TRUE(body.layout());
    ASSERT_GT(body.layout()->lineCount(), 1);
    QTextCursor first(body);
    QTextCursor second(body);
    // Places the second cursor at the start of the second visual row, so equal left edges show
    // continuation rows keep the 18-pixel indent.
    second.setPosition(body.position() + body.layout()->lineAt(1).textStart());
    EXPECT_EQ(text->cursorRect(first).left(), text->cursorRect(second).left());
    EXPECT_NEAR(text->cursorRect(first).left(), 18, 1);
    EXPECT_FALSE(text->horizontalScrollBar()->isVisible());
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
}

TEST(HelpScreen, TypingAndPastingChangeNothingAndBackOnlyCallsBack) {
    Host host;
    int backs = 0;
    QWidget* frame = build_help_frame(host.container(), "", [&] { ++backs; });
    host.place(frame);
    auto* text = child<QTextEdit>(frame, "help_text");
    const QString before = text->toPlainText();
    text->setFocus();
    // The key press goes to both the viewport and the widget, then a paste follows, covering each
    // route that could edit the text; the text must match the earlier snapshot.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(text->viewport(), &key);
    QApplication::sendEvent(text, &key);
    text->paste();
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText(), before);
    child<QPushButton>(frame, "back_button")->click();
    EXPECT_EQ(backs, 1);
}

}  // namespace
}  // namespace kalvido::gui
