// The restore page over a temporary program folder, on the offscreen platform: its controls in
// their places, the three tabs with rows (screenshots), restore and delete from the list.

#include <filesystem>

#include <QHeaderView>
#include <QRegularExpression>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>

#include "app/ui/quarantine/restore_page.h"
#include "common/backup_format.h"
#include "common/message_box.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/theme_library.h"
#include "quarantine/qz_plus_rest.h"
#include "tests/framework/screenshot.h"
#include "tests/quarantine/message_capture.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

namespace fs = std::filesystem;

const std::string kMagic(backup::kRegistryBackupMagic);

// Flips every bit of each byte, so a second call would undo the first: '|' is 0x7C and becomes
// 0x83.
std::string scrambled(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xFF);
    return text;
}

// The member order matters. m_skin comes first so that the skin is loaded before the page is
// built, m_sources is initialized from m_program, and the lister of m_page reads from m_program.
// Destruction runs backwards, so the page goes before its folder and the earlier skin alert is put
// back last.
class RestorePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_sources);
        // Adware: a file backup and a registry backup; Virus: two file backups, one as the
        // service's; Gabage: two REGEDIT4 files.
        backUp("toolbar.so", kModeAdware, 0);
        // The magic stays readable and the rest is scrambled. Split at the bars, that rest gives
        // the registry key, the time, the name and a number; the Adware tab shows the key as
        // Softw...ID\X and the time as 2024/03/04 05:06:07. QZ000000 is already taken by the file
        // backup above.
        ASSERT_TRUE(test::writeFile(
            folderOf(kModeAdware) + "/QZ000001.QBF",
            kMagic +
                scrambled("|Software\\Classes\\CLSID\\X|2024:03:04:05:06:07|Adware.Bar|0\r\n")));
        backUp("invoice.pdf.exe", kModeVirus, 0);
        backUp("setup.sh", kModeVirus, 1);
        // The time shown for these comes from the file name: PS20240304 05060718.reg is listed as
        // 2024/03/04 05:06, and the key in brackets becomes the location.
        ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20240304 05060718.reg",
                                    "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n"));
        ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20240305 09101118.reg",
                                    "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"));
        // Created after the backups are in place, so a listing made by the page from here on finds
        // them.
        ASSERT_TRUE(m_page.Create(nullptr, framework::CDialogBase::Kind::Popup));
        m_page.show();
    }

    // Gives the page its rows from the temporary folder, stamping each row with the folder it was
    // listed from. The lambda holds this, so the fixture must outlive the page, as it does with
    // the page as a member.
    RestoreListModel::Lister lister()
    {
        return [this](int mode) {
            std::vector<BackupRow> rows = ListBackupRows(folderOf(mode), mode);
            for (BackupRow& row : rows)
                row.folder = folderOf(mode);
            return rows;
        };
    }
    // The mode is used as an index, so kModeAdware, kModeVirus and kModeGabage must be 0, 1 and 2;
    // another value would read outside the array.
    std::string folderOf(int mode) const
    {
        static const char* const names[] = {"Adware", "Virus", "Gabage"};
        return m_program.file(std::string("_RESTORE/") + names[mode]);
    }
    // The number ends up in the backup's name: 0 gives QZ000000.QBF and 1 gives QZ000001.QBF, so
    // the two Virus backups get separate files.
    void backUp(const std::string& name, int mode, int number)
    {
        const std::string source = m_sources + "/" + name;
        ASSERT_TRUE(test::writeFile(source, "content of " + name));
        CQzPlusRest writer;
        ASSERT_EQ(writer.BackupFile(source, folderOf(mode), "Trojan.Test", number), 1);
        // With the source gone, the restore test can find this file again only if the page wrote
        // it back. fs::remove reports no error when there is nothing left to remove.
        fs::remove(source);
    }
    QStringList rowTexts(int row) const
    {
        QStringList texts;
        // Column 0 holds the check box and has no heading, so the five texts come from columns 1
        // to 5.
        for (int column = 1; column < 6; ++column)
            texts << m_page.list()->GetItemText(row, column);
        return texts;
    }

    struct SkinLoaded
    {
        SkinLoaded()
        {
            (void)framework::loadThemeLibrary();
            // setSkinAlert returns the alert it replaces, which the destructor puts back; the
            // empty one keeps a missing skin from opening a box in the middle of a test.
            m_previous = controls::setSkinAlert([](const QString&, const QString&) {});
        }
        ~SkinLoaded() { controls::setSkinAlert(m_previous); }
        controls::AlertFunction m_previous;
    } m_skin;
    test::TempProgramFolder m_program;
    std::string m_sources = m_program.root() + "/home/kim";
    CSub_Rest m_page{nullptr, lister()};
};

TEST_F(RestorePageTest, ControlsInTheirPlacesAndTheAdwareTabFirst)
{
    EXPECT_EQ(m_page.size(), QSize(410, 260));
    // The three tabs touch: 1 + 136 = 137 and 137 + 136 = 273. The buttons under them are 74 wide
    // with one pixel between: 180 + 74 = 254, and the next starts at 255.
    const struct
    {
        int id;
        QRect place;
    } places[] = {
        {1122, {1, 1, 136, 24}},   {1123, {137, 1, 136, 24}}, {1124, {273, 1, 136, 24}},
        {1044, {1, 55, 408, 204}}, {1039, {180, 35, 74, 19}}, {1033, {255, 35, 74, 19}},
        {1042, {330, 35, 74, 19}},
    };
    for (const auto& p : places) {
        ASSERT_NE(m_page.GetDlgItem(p.id), nullptr) << p.id;
        EXPECT_EQ(m_page.GetDlgItem(p.id)->geometry(), p.place) << p.id;
        EXPECT_EQ(m_page.GetDlgItem(p.id)->cursor().shape(), Qt::PointingHandCursor) << p.id;
    }
    controls::CxSkinListCtrl* list = m_page.list();
    const QStringList headers = {QString(),
                                 QStringLiteral("백업 파일"),
                                 QStringLiteral("백업 일시"),
                                 QStringLiteral("파일 이름"),
                                 QStringLiteral("바이러스/악성코드 이름"),
                                 QStringLiteral("파일 위치")};
    // The last width is 48. With the other five, which sum to 412, the columns take 460, more than
    // the list's own 408.
    const int widths[] = {25, 82, 115, 70, 120, 408 - 360};
    ASSERT_EQ(list->GetColumnCount(), 6);
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(list->GetColumnHeading(c), headers[c]) << c;
        EXPECT_EQ(list->GetColumnWidth(c), widths[c]) << c;
    }
    EXPECT_EQ(m_page.mode(), kModeAdware);
    EXPECT_EQ(m_page.dlgItem<controls::CxSkinBtn>(1122)->GetCheck(), 1);
    // A true result marks the message as handled, so Enter and Esc do not go on to the dialog's
    // default handling. Alt+F4 arrives as WM_SYSKEYDOWN and is tested separately below.
    for (int key : {VK_RETURN, VK_ESCAPE, VK_DELETE, VK_F1})
        EXPECT_TRUE(m_page.PreTranslateMessage({nullptr, WM_KEYDOWN, WPARAM(key), 0})) << key;
    EXPECT_TRUE(m_page.PreTranslateMessage({nullptr, WM_SYSKEYDOWN, VK_F4, 0}));
}

TEST_F(RestorePageTest, EachTabShowsItsRowsWithUncheckedBoxes)
{
    struct Expected
    {
        int mode;
        int tab;
        std::vector<QStringList> rows;
        const char* shot;
    };
    const QString home = QString::fromStdString(m_sources);
    const std::vector<Expected> expected = {
        {kModeAdware,
         1122,
         {{"QZ000000.QBF", "", "toolbar.so", "Trojan.Test", home},
          {"QZ000001.QBF", "2024/03/04 05:06:07", "Softw...ID\\X", "Adware.Bar", "Registry"}},
         "restore_page_adware"},
        {kModeVirus,
         1123,
         {{"QZ000000.QBF", "", "invoice.pdf.exe", "Trojan.Test", home},
          {"QZ000001.QBF", "", "setup.sh", "Trojan.Test", home}},
         "restore_page_virus"},
        {kModeGabage,
         1124,
         {{"PS20240304 05060718.reg", "2024/03/04 05:06", "Registry", "불필요 정보",
           "HKEY_CURRENT_USER\\Software\\Old"},
          {"PS20240305 09101118.reg", "2024/03/05 09:10", "Registry", "불필요 정보",
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone"}},
         "restore_page_gabage"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.shot);
        m_page.sendCommand(e.tab);
        EXPECT_EQ(m_page.mode(), e.mode);
        ASSERT_EQ(m_page.list()->GetItemCount(), int(e.rows.size()));
        QStringList shown;
        for (int r = 0; r < m_page.list()->GetItemCount(); ++r)
            shown << rowTexts(r).join('|');
        std::sort(shown.begin(), shown.end()); // directory order is not fixed
        for (std::size_t r = 0; r < e.rows.size(); ++r) {
            QStringList want = e.rows[r];
            // Undoes the join above, which works as long as no cell contains a bar; the count of 5
            // would catch one that did.
            const QStringList got = shown[int(r)].split('|');
            ASSERT_EQ(got.size(), 5);
            if (want[1].isEmpty())
                want[1] = got[1]; // the file backups' time is when the test made them
            EXPECT_EQ(got, want);
            // The seconds are optional because the Gabage times stop at the minute.
            EXPECT_TRUE(
                QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}(:\\d{2})?$"))
                    .match(got[1])
                    .hasMatch())
                << got[1].toStdString();
            EXPECT_EQ(m_page.list()->topLevelItem(int(r))->checkState(0), Qt::Unchecked);
        }
        EXPECT_FALSE(qz::test::saveScreenshot(m_page, QString::fromUtf8(e.shot)).isEmpty());
    }
}

TEST_F(RestorePageTest, RestoreAndDeleteActOnTheCheckedRowsOfTheTab)
{
    m_page.sendCommand(CSub_Rest::kVirusTabId);
    ASSERT_EQ(m_page.list()->GetItemCount(), 2);
    // Which Virus backup is in row 0 depends on the directory order, so the name is read from the
    // list before the restore takes the row away.
    const QString restored = m_page.list()->GetItemText(0, 3);
    m_page.checkRow(0);
    test::MessageCapture messages;
    m_page.sendCommand(CSub_Rest::kRestoreId);
    EXPECT_TRUE(messages.boxes().empty());
    ASSERT_EQ(m_page.list()->GetItemCount(), 1);
    EXPECT_EQ(test::readFile(m_sources + "/" + restored.toStdString()),
              "content of " + restored.toStdString());
    // Refresh lists what is left; delete removes the checked backup without a question.
    m_page.sendCommand(CSub_Rest::kRefreshId);
    ASSERT_EQ(m_page.list()->GetItemCount(), 1);
    m_page.checkRow(0);
    m_page.sendCommand(CSub_Rest::kDeleteId);
    EXPECT_EQ(m_page.list()->GetItemCount(), 0);
    // Both backups are gone from disk, one by restore and one by delete, and not just from the
    // list.
    EXPECT_TRUE(fs::is_empty(folderOf(kModeVirus)));
    EXPECT_TRUE(messages.boxes().empty());
    // The other tabs are untouched.
    m_page.sendCommand(CSub_Rest::kGabageTabId);
    EXPECT_EQ(m_page.list()->GetItemCount(), 2);
}

TEST_F(RestorePageTest, GabageRestoreAsksAndNoKeepsTheRows)
{
    m_page.sendCommand(CSub_Rest::kGabageTabId);
    m_page.checkRow(0);
    m_page.checkRow(1);
    test::MessageCapture no(msgbox::IDNO);
    m_page.sendCommand(CSub_Rest::kRestoreId);
    // One question covers both checked rows, and the answer No leaves them listed with their
    // checks in place.
    EXPECT_EQ(no.boxes().size(), 1u);
    EXPECT_EQ(m_page.list()->GetItemCount(), 2);
    EXPECT_EQ(m_page.list()->topLevelItem(0)->checkState(0), Qt::Checked);
}

} // namespace
} // namespace qz::app
