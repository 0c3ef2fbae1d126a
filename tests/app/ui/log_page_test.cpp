// The log viewer over a temporary log folder, on the offscreen platform: its controls, the three
// logs, a search by days (screenshots), delete, export through the save question and the
// editor, and a print to a PDF file.

#include <cstdio>
#include <filesystem>

#include <QDateEdit>
#include <QFile>
#include <QPrinter>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>

#include "app/ui/records/log_page.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/theme_library.h"
#include "platform/text.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/framework/screenshot.h"
#include "tests/quarantine/message_capture.h"
#include "tests/records/records_test_util.h"

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using records::kLogScan;
using records::kLogUpdate;
using records::kLogUtil;

// The format ends in a blank, so "09:15:00" on 5 March 2024 gives "2024/03/05 09:15:00", the same
// form as the fixed dates in SetUp.
std::u16string today(const char* time)
{
    return QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd ")).toStdU16String() +
           text::fromUtf8(time);
}

// Each test gets its own folder with three log files and a page that is already showing them.
// Dialogs and programs that would wait for a user are replaced by functions, and commands are sent
// by control id instead of by mouse.
class LogPageTest : public ::testing::Test
{
protected:
    // A member and not a part of SetUp, because it is declared before m_page: the theme is loaded
    // and the alerts are silenced before the page is constructed, and the old handler returns only
    // after the page is destroyed.
    struct SkinLoaded
    {
        SkinLoaded()
        {
            (void)framework::loadThemeLibrary();
            m_previous = controls::setSkinAlert([](const QString&, const QString&) {});
        }
        ~SkinLoaded() { controls::setSkinAlert(m_previous); }
        controls::AlertFunction m_previous;
    } m_skin;

    void SetUp() override
    {
        // The files and their rows must exist before Create, as the page lists the scan log as
        // soon as it opens.
        for (int log : {kLogScan, kLogUpdate, kLogUtil})
            test::makeDatabase(records::logFilePath(m_temp.path(), log), records::TableKind::Log);
        // Rows go in oldest first, while the list shows the newest on top. The first two sit on
        // the first and last second of one day, to test the ends of a search, and the types 0, 1
        // and 2 give the three level texts.
        add(kLogScan, 0, u"2010/01/31 00:00:00", u"검사", u"January's first");
        add(kLogScan, 1, u"2010/01/31 23:59:59", u"검사", u"January's last");
        add(kLogScan, 2, u"2010/02/01 08:00:00", u"치료", u"February's");
        add(kLogScan, 0, today("09:15:00"), u"검사", u"빠른 검사를 시작했습니다.");
        add(kLogScan, 0, today("09:20:31"), u"검사", u"검사 완료: 감염 파일 0개");
        add(kLogUpdate, 0, u"2011/05/05 05:05:05", u"업데이트", u"엔진 업데이트 완료");
        add(kLogUtil, 2, u"2012/06/06 06:06:06", u"최적화", u"임시 파일 12개 삭제");
        // Notes the path and reports success, so an export starts no editor.
        m_page.setFileOpener([this](const QString& path) {
            m_opened << path;
            return true;
        });
        ASSERT_TRUE(m_page.Create(nullptr, framework::CDialogBase::Kind::Popup));
        m_page.show();
    }
    void add(int log, int type, std::u16string_view date, std::u16string_view name,
             std::u16string_view contents)
    {
        // Opens and closes the file for each row, so no handle of the test's own is left when the
        // page reads the log. A failed ASSERT ends this helper, not SetUp.
        records::CQzLogDatabase db;
        ASSERT_TRUE(db.open(records::logFilePath(m_temp.path(), log)));
        ASSERT_TRUE(records::insertLogRow(db, type, date, name, contents));
        db.close();
    }
    QStringList shownContents() const
    {
        QStringList out;
        // Column 4 holds the contents. The rows are read in display order, so comparing the result
        // checks the sorting too.
        for (int r = 0; r < m_page.list()->GetItemCount(); ++r)
            out << m_page.list()->GetItemText(r, 4);
        return out;
    }

    // The folder comes first because m_page takes its path while being constructed, and so it is
    // also removed last, after the page has gone.
    test::TempFolder m_temp;
    CSub_Log m_page{nullptr, m_temp.path()};
    QStringList m_opened;
};

TEST_F(LogPageTest, OpensOnTheScanLogWithTodayInBothPickers)
{
    EXPECT_EQ(m_page.size(), QSize(410, 260));
    // Positions are relative to the page. The three radios fill the top row edge to edge, at x =
    // 1, 137 and 273, each 136 wide.
    const struct
    {
        int id;
        QRect place;
    } places[] = {
        {1122, {1, 1, 136, 24}},   {1123, {137, 1, 136, 24}},  {1124, {273, 1, 136, 24}},
        {1037, {1, 53, 155, 20}},  {1038, {175, 53, 155, 20}}, {1031, {348, 33, 61, 40}},
        {1039, {105, 80, 74, 19}}, {1040, {180, 80, 74, 19}},  {1041, {255, 80, 74, 19}},
        {1042, {330, 80, 74, 19}}, {1034, {1, 100, 408, 159}},
    };
    for (const auto& p : places) {
        ASSERT_NE(m_page.GetDlgItem(p.id), nullptr) << p.id;
        EXPECT_EQ(m_page.GetDlgItem(p.id)->geometry(), p.place) << p.id;
        EXPECT_EQ(m_page.GetDlgItem(p.id)->cursor().shape(), Qt::PointingHandCursor) << p.id;
    }
    const QStringList captions = {QString(), QStringLiteral("수  준"), QStringLiteral("날  짜"),
                                  QStringLiteral("기능 이름"), QStringLiteral("내  용")};
    const int widths[] = {25, 50, 120, 70, 120};
    ASSERT_EQ(m_page.list()->GetColumnCount(), 5);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(m_page.list()->GetColumnHeading(c), captions[c]);
        EXPECT_EQ(m_page.list()->GetColumnWidth(c), widths[c]);
    }
    EXPECT_EQ(m_page.startDay()->date(), QDate::currentDate());
    EXPECT_EQ(m_page.endDay()->date(), QDate::currentDate());
    EXPECT_EQ(m_page.selectedLog(), kLogScan);
    EXPECT_EQ(m_page.dlgItem<controls::CxSkinBtn>(1122)->GetCheck(), 1);
    // Both pickers stand on today, yet the rows of 2010 are listed too: the pickers have no effect
    // until a search is asked for.
    ASSERT_EQ(m_page.list()->GetItemCount(), 5);
    EXPECT_EQ(m_page.list()->GetItemText(0, 1), QStringLiteral("일반"));
    EXPECT_EQ(m_page.list()->GetItemText(0, 3), QStringLiteral("검사"));
    // The later of today's two rows comes first, which shows that the list runs from the newest
    // down.
    EXPECT_EQ(m_page.list()->GetItemText(0, 4), QStringLiteral("검사 완료: 감염 파일 0개"));
    EXPECT_EQ(m_page.list()->GetItemText(2, 1), QStringLiteral("정보")); // LOG_TYPE 2
    // Row 3 is the last one of January, stored with type 1.
    EXPECT_EQ(m_page.list()->GetItemText(3, 1), QStringLiteral("에러"));
    EXPECT_FALSE(qz::test::saveScreenshot(m_page, QStringLiteral("log_page_rows")).isEmpty());
    // A true result means that the page has consumed the key, so Enter and Escape don't reach the
    // default handling, which would close a dialog.
    for (int key : {VK_RETURN, VK_ESCAPE, VK_DELETE, VK_F1})
        EXPECT_TRUE(m_page.PreTranslateMessage({nullptr, WM_KEYDOWN, WPARAM(key), 0})) << key;
    // Alt+F4 arrives as a system key message, so it needs a check of its own.
    EXPECT_TRUE(m_page.PreTranslateMessage({nullptr, WM_SYSKEYDOWN, VK_F4, 0}));
}

TEST_F(LogPageTest, TheRadiosShowTheirLogsAndShowAllComesBack)
{
    // Each other log holds a single row, so a list that kept rows of the former log would show at
    // once.
    m_page.sendCommand(CSub_Log::kUpdateLogId);
    EXPECT_EQ(shownContents(), QStringList{QStringLiteral("엔진 업데이트 완료")});
    m_page.sendCommand(CSub_Log::kToolsLogId);
    EXPECT_EQ(shownContents(), QStringList{QStringLiteral("임시 파일 12개 삭제")});
    m_page.sendCommand(CSub_Log::kScanLogId);
    EXPECT_EQ(m_page.list()->GetItemCount(), 5);
}

TEST_F(LogPageTest, SearchesTheDaysOfThePickers)
{
    m_page.startDay()->setDate(QDate(2010, 1, 31));
    // Start and end are the same day, and the rows at 00:00:00 and 23:59:59 must both be found:
    // the end day counts in full.
    m_page.endDay()->setDate(QDate(2010, 1, 31));
    m_page.sendCommand(CSub_Log::kSearchId);
    EXPECT_EQ(shownContents(),
              (QStringList{QStringLiteral("January's last"), QStringLiteral("January's first")}));
    EXPECT_FALSE(qz::test::saveScreenshot(m_page, QStringLiteral("log_page_search")).isEmpty());
    m_page.startDay()->setDate(QDate(2010, 2, 1));
    // With 1 February as the start and 31 January as the end, the result is empty; the days aren't
    // swapped.
    m_page.sendCommand(CSub_Log::kSearchId); // start after end
    EXPECT_TRUE(shownContents().isEmpty());
    // Brings back the whole log although the pickers still hold the reversed days.
    m_page.sendCommand(CSub_Log::kShowAllId);
    EXPECT_EQ(m_page.list()->GetItemCount(), 5);
}

TEST_F(LogPageTest, DeletesTheSelectedRowsFromTheListAndTheLog)
{
    // Rows 1 and 3 are today's earlier row and the last one of January. They aren't neighbours, so
    // a delete that lost its place after the first removal would take a wrong row.
    m_page.list()->topLevelItem(1)->setSelected(true);
    m_page.list()->topLevelItem(3)->setSelected(true);
    const QStringList before = shownContents();
    m_page.sendCommand(CSub_Log::kDeleteId);
    EXPECT_EQ(shownContents(), (QStringList{before[0], before[2], before[4]}));
    // Show all reads the log again, so the second check proves that the rows have left the file
    // and not just the list.
    m_page.sendCommand(CSub_Log::kShowAllId);
    EXPECT_EQ(shownContents(), (QStringList{before[0], before[2], before[4]}));
}

TEST_F(LogPageTest, ExportsAppendAndOpenTheFileAndAFailureIsSaid)
{
    const QString path = QString::fromStdString(m_temp.file("로그.txt"));
    int asked = 0;
    // Stands in for the save question and counts how often it is asked. An empty string, as used
    // further down, means that the user cancelled.
    m_page.setSaveChooser([&](QWidget*, const QString&) {
        ++asked;
        return path;
    });
    // Exported twice to the same path, so the file must hold the text two times over; overwriting
    // would leave it once.
    m_page.sendCommand(CSub_Log::kExportId);
    m_page.sendCommand(CSub_Log::kExportId);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(m_opened, (QStringList{path, path}));
    // Built from the rows of the page's model with the export's own text function, so the
    // comparison with the file is exact to the byte.
    const std::string once = text::toAnsi(records::LogExportText(m_page.model().rows()));
    EXPECT_EQ(test::readFile(path.toStdString()), once + once);
    // Checks the form of one line independently of that function: tabs between the fields, two of
    // them before the contents, and a line feed at the end.
    EXPECT_NE(once.find("일반\t" + text::toUtf8(today("09:20:31")) +
                        "\t검사\t\t검사 완료: 감염 파일 0개\n"),
              std::string::npos);

    // Cancelled: nothing happens; a folder that does not exist: said, nothing opened.
    m_page.setSaveChooser([](QWidget*, const QString&) { return QString(); });
    m_page.sendCommand(CSub_Log::kExportId);
    const QString nowhere = QString::fromStdString(m_temp.file("missing/x.txt"));
    m_page.setSaveChooser([&](QWidget*, const QString&) { return nowhere; });
    // Created just before the failing export, so the one box counted below belongs to it.
    test::MessageCapture messages;
    m_page.sendCommand(CSub_Log::kExportId);
    // Still the two paths from the successful exports: neither the cancelled one nor the failed
    // one opened anything.
    EXPECT_EQ(m_opened.size(), 2);
    ASSERT_EQ(messages.boxes().size(), 1u);
    EXPECT_NE(messages.boxes()[0].text.find("저장할 수 없습니다"), std::string::npos);
    // The failed export must not create the file or the folder for it.
    EXPECT_FALSE(fs::exists(nowhere.toStdString()));
}

// The text of a PDF file through Ghostscript's text device, or nullopt without Ghostscript.
std::optional<std::string> pdfText(const std::string& pdf)
{
    if (!fs::exists("/usr/bin/gs"))
        return std::nullopt;
    // The quotes keep a path with blanks together as one argument. The text goes to standard
    // output, and -q keeps other messages out of it.
    const std::string command =
        "/usr/bin/gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=txtwrite -sOutputFile=- '" + pdf + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    // Appends just the n bytes that were read, as the last block is usually short, and stops when
    // a read gives none.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(LogPageTest, PrintsTheListToAPdfFile)
{
    const std::string pdf = m_temp.file("print.pdf");
    bool asked = false;
    // Takes the place of the print dialog. The page has already set the document name at this
    // point, and returning true lets the print go ahead with the PDF settings made here.
    m_page.setPrinterChooser([&](QWidget*, QPrinter& printer) {
        asked = true;
        EXPECT_EQ(printer.docName(), QStringLiteral("프린트 출력"));
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        return true;
    });
    m_page.sendCommand(CSub_Log::kPrintId);
    EXPECT_TRUE(asked);
    const std::string bytes = test::readFile(pdf);
    // Asserted before the content is looked at, so an empty or broken file ends the test with a
    // clear reason.
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
    EXPECT_NE(bytes.find("/Title"), std::string::npos);
    const std::optional<std::string> printed = pdfText(pdf);
    // The skip leaves the test at this point, so what follows runs only where the text could be
    // read.
    if (!printed)
        GTEST_SKIP() << "no Ghostscript to read the PDF's text; its form was checked";
    // Ghostscript gives the blanks as control characters or not at all, and no Korean (the fonts Qt
    // embeds carry no text map it reads): the Latin texts and the dates, blanks left out.
    auto squeezed = [](std::string text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xEA would be -22 there,
        // count as less than a blank and be removed.
        std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
        return text;
    };
    const std::string found = squeezed(*printed);
    // Word by word (a narrow column may wrap a text between its words), and no "fi" or "fl": the
    // Latin face draws them as one ligature glyph, which comes back as another character.
    for (const char* expected :
         {"January's", "last", "February's", "2010/01/31 23:59:59", "2010/02/01 08:00:00"})
        EXPECT_NE(found.find(squeezed(expected)), std::string::npos) << expected;

    // Cancelled: nothing printed.
    fs::remove(pdf);
    // The earlier PDF was removed first, so a file found afterwards could come only from this
    // cancelled print.
    m_page.setPrinterChooser([](QWidget*, QPrinter&) { return false; });
    m_page.sendCommand(CSub_Log::kPrintId);
    EXPECT_FALSE(fs::exists(pdf));
}

} // namespace
} // namespace qz::app
