// The help screen: five steps, the note on the fiscal document number, the user's folder.
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "interface/gui/gui.h"
#include "interface/gui/widgets_detail.h"

namespace kalvido::gui {
namespace {

// One numbered step of the help text: the title is written bold after "Шаг N. ", and the body
// follows as an indented paragraph under it.
struct HelpStep {
    const char* title;
    const char* body;
};

// HELP_STEPS. "А4" and "1С" are written with Cyrillic letters.
const HelpStep HELP_STEPS[] = {
    {"Наклейте чеки на лист А4",
     "Как для авансового отчёта. Клейте с небольшим просветом между чеками — если они лежат "
     "внахлёст, программа не сможет разделить соседние и часть чеков потеряется. До 15 чеков "
     "на лист."},
    {"Отсканируйте лист в папку",
     "На сканере или МФУ выберите «Сканировать в папку» и укажите папку из настроек программы. "
     "Разрешение — 300 dpi, этого достаточно.\n"
     "Фотографировать телефоном не нужно: на снимке не читается QR-код чека, а из него берутся "
     "номер ФД и остальные реквизиты."},
    {"Программа заберёт файл сама",
     "Ничего нажимать не надо — окно программы должно быть открыто. В журнале на главном экране "
     "видно, какие чеки распознались. Обработанный файл переезжает в подпапку «Обработано», он "
     "не удаляется."},
    {"Заберите таблицу",
     "Строки добавляются в таблицу рядом с программой: дата, номер ФД и сумма. Один и тот же "
     "список пишется сразу в трёх форматах — «Чеки.xlsx», «Чеки.xls» (для старых версий Excel "
     "и 1С) и «Чеки.csv». Берите тот, который принимает ваша программа; каждый новый скан "
     "дописывает строки в конец."},
    {"Сверьте, всё ли распозналось",
     "Если часть чеков не разобралась, программа пишет об этом в журнале. Чаще всего причина "
     "одна — чеки наклеены внахлёст или скан смазан. Такой лист достаточно переклеить и "
     "отсканировать заново."},
};

// Paragraphs are split by "\n\n". Because insert_piece makes a block of every line, each blank
// line becomes an empty body-styled block, which adds to the gap between paragraphs.
const char* const FD_NOTE =
    "Из трёх полей номер ФД распознаётся хуже всего: он печатается на чеке самым мелким "
    "шрифтом. Читается он двумя путями, и надёжность у них разная.\n\n"
    "  •  Из QR-кода чека — точно. QR либо считывается целиком и без ошибок, либо не "
    "считывается вовсе; наполовину неверным он быть не может.\n"
    "  •  Из текста рядом со строкой ИТОГ — возможна ошибка. Если QR не прочитался, номер "
    "берётся из напечатанного текста, а там программа может перепутать цифру: мелкий шрифт, "
    "слабая печать чека. На плотно наклеенном листе есть и риск, что рядом окажется номер "
    "соседнего чека.\n\n"
    "Поэтому перед тем как выгружать чек из ФНС по номеру ФД, сверьте номер с самим чеком: по "
    "неверному номеру выгрузится не тот чек, и ошибку легко не заметить.\n\n"
    "Если номер не удалось прочитать ни одним способом, поле ФД остаётся пустым — программа не "
    "подставляет туда догадку. Сумма и дата при этом распознаются нормально, они печатаются "
    "крупно.\n\n"
    "Что помогает: сканируйте в 300 dpi и не мните чеки в месте QR-кода. Кассовые чеки "
    "выцветают за несколько месяцев — чем свежее чек, тем выше шанс, что QR прочитается.";

// A text area whose preferred height is a number of text lines.
class LinesTextEdit : public QTextEdit {
public:
    // lines_ is read only by sizeHint. Content added later does not change the preferred height.
    LinesTextEdit(int lines, QWidget* parent) : QTextEdit(parent), lines_(lines) {}

    // Keeps the base width and asks for lines_ rows of the current font. For example, a line
    // spacing of 17 px and 18 lines asks for 306 px. No frame or document margin is added, which
    // fits the help text because its frame and margin are set to none.
    QSize sizeHint() const override {
        return {QTextEdit::sizeHint().width(), fontMetrics().lineSpacing() * lines_};
    }

private:
    int lines_;
};

// A piece's paragraph look (margins, indent) paired with its character look (font). insert_piece
// applies both to every block it creates.
struct TextStyle {
    QTextBlockFormat block;
    QTextCharFormat chars;
};

// Inserts a piece of text in one style; every line of it (up to a line break) becomes a block
// of that style, so spacing and indent apply per line, wrapped rows included.
void insert_piece(QTextCursor& cursor, const QString& text, const TextStyle& style) {
    // A trailing '\n' yields an empty last element, so the piece ends by opening an empty block in
    // its own style. The next piece's first line restyles and fills that block instead of leaving
    // a blank one. A leading '\n' instead keeps an empty line in the new style, which adds a gap.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            // The first line continues the block the cursor is already in, so that block is
            // restyled rather than a new one being opened. This is how a leftover empty block
            // takes the next piece's style.
            cursor.setBlockFormat(style.block);
            cursor.setBlockCharFormat(style.chars);
        } else {
            cursor.insertBlock(style.block, style.chars);
        }
        // Empty lines still get their block (for spacing) but no text insert.
        if (!lines[i].isEmpty()) cursor.insertText(lines[i], style.chars);
    }
}

// A step's body; an installed program names the folder of its tables instead of "рядом с
// программой".
QString step_body(const HelpStep& step, const std::string& tables_folder) {
    // Only the exact phrase is replaced, and it appears in the fourth step's body. For example,
    // tables_folder "D:/Отчёты" turns "в таблицу рядом с программой: дата" into "в таблицу в папке
    // D:/Отчёты: дата". If the wording of that step changes, the folder is silently not shown.
    QString body = QString::fromUtf8(step.body);
    if (!tables_folder.empty()) {
        body.replace(QStringLiteral("в таблицу рядом с программой"),
                     QStringLiteral("в таблицу в папке ") + QString::fromStdString(tables_folder));
    }
    return body;
}

}  // namespace

QWidget* build_help_frame(QWidget* container, const std::string& scan_folder, Action on_back,
                          const std::string& tables_folder, const std::string& log_file) {
    QWidget* frame = make_screen_frame(container, 28);
    // The static_cast does no check; it relies on make_screen_frame giving the frame a
    // QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    detail::_header(frame, layout, QStringLiteral("Как пользоваться"),
                    QStringLiteral("Пять шагов, по порядку"));

    // The preferred height is 18 text lines. The stretch factor 1 given to this widget below lets
    // it grow into spare height as well.
    auto* text = new LinesTextEdit(18, frame);
    text->setObjectName(QStringLiteral("help_text"));
    // The "frameless" property matches the theme's QTextEdit[frameless="true"] rule, which drops
    // the border that other text edits get.
    text->setProperty("frameless", true);
    text->setFrameShape(QFrame::NoFrame);
    text->setFont(font_base());
    text->document()->setDocumentMargin(0);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WordWrap);
    text->setContextMenuPolicy(Qt::NoContextMenu);
    // The widget ends read-only and shows only the text built here, so pasted rich text is never
    // expected.
    text->setAcceptRichText(false);
    show_scroll_bar_on_hover(text);

    TextStyle step;
    step.block.setTopMargin(12);
    step.block.setBottomMargin(4);
    step.chars.setFont(font_base_bold());
    TextStyle body;
    body.block.setBottomMargin(10);
    body.block.setLeftMargin(18);
    body.chars.setFont(font_base());

    // A new document holds one empty block, and the first insert_piece restyles that block as the
    // first step title.
    QTextCursor cursor(text->document());
    // The post-increment numbers the titles 1 to 5 in the order of HELP_STEPS.
    int number = 1;
    for (const HelpStep& entry : HELP_STEPS) {
        insert_piece(cursor,
                     QStringLiteral("Шаг %1. ").arg(number++) + QString::fromUtf8(entry.title) +
                         QLatin1Char('\n'),
                     step);
        insert_piece(cursor, step_body(entry, tables_folder) + QLatin1Char('\n'), body);
    }
    // The leading '\n' leaves an empty step-styled block, which adds a 12+4 px margin gap above
    // the section title.
    insert_piece(cursor, QStringLiteral("\nПро номер ФД — проверяйте его\n"), step);
    insert_piece(cursor, QString::fromUtf8(FD_NOTE) + QLatin1Char('\n'), body);
    // The folder and log sections appear only when their text is non-empty. With both empty, the
    // text ends with the FD note.
    if (!scan_folder.empty()) {
        insert_piece(cursor, QStringLiteral("\nВаша папка для сканов\n"), step);
        insert_piece(cursor, QString::fromStdString(scan_folder) + QLatin1Char('\n'), body);
    }
    if (!log_file.empty()) {
        insert_piece(cursor, QStringLiteral("\nЖурнал программы\n"), step);
        insert_piece(cursor,
                     QStringLiteral("Всё, что программа делала, с датой и временем: ") +
                         QString::fromStdString(log_file) +
                         QStringLiteral(" (на главном экране — ссылка «Весь журнал»).\n"),
                     body);
    }
    // Text is added through the cursor, not through typing, so it can be filled first and then
    // made read-only. Moving to the start makes the view open at step 1 instead of at the inserted
    // end.
    text->setReadOnly(true);
    text->moveCursor(QTextCursor::Start);
    layout->addWidget(text, 1);

    add_with_gaps(layout, make_separator(frame), 16, 12, Place::Fill);
    QPushButton* back = make_button(frame, QStringLiteral("Назад"), Role::Secondary, Variant::Link,
                                    QStringLiteral("back_button"));
    // on_back is moved into the lambda, and an empty callback makes the button do nothing. Passing
    // frame as the context ties the connection's life to the frame.
    QObject::connect(back, &QPushButton::clicked, frame, [on_back = std::move(on_back)] {
        if (on_back) on_back();
    });
    add_with_gaps(layout, back, 0, 0);
    return frame;
}

}  // namespace kalvido::gui
