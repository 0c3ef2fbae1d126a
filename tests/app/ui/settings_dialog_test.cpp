// The settings dialog over a temporary program folder, on the offscreen platform: its controls
// in their places, loading, the two interactions, OK and Cancel, the real-time switch.

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "app/ui/shell/settings_dialog.h"
#include "controls/skin_button.h"
#include "framework/theme_library.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

// Every test gets a fresh temporary program folder and a dialog whose hooks only record into the
// members below. m_skin is declared first, so the theme library is loaded before m_folder exists,
// and it is destroyed last.
class SettingsDialogTest : public ::testing::Test
{
protected:
    // Scope guard around the skin alert: setSkinAlert returns the function it replaces, and the
    // destructor puts that one back, so the silent alert does not outlive the test.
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

    // An ASSERT in a helper leaves only the helper. If the write fails, the calling test is marked
    // as failed but still runs on.
    void writeIni(const std::string& text)
    {
        ASSERT_TRUE(test::writeFile(m_folder.file("QzFree.ini"), text));
    }
    std::string ini() const { return test::readFile(m_folder.file("QzFree.ini")); }
    // Builds a shown dialog wired to the fixture. The hooks capture this, so a dialog must not
    // outlive the test object. EXPECT is used since ASSERT cannot appear in a function that
    // returns a value.
    std::unique_ptr<CQzFree_Setting> open()
    {
        CQzFree_Setting::Hooks hooks;
        hooks.realTimeOn = [this] { return m_protection; };
        // Records the request, moves m_protection so that realTimeOn answers with the new state,
        // and stores the RealTime key. A test that reads this key after OK therefore sees what the
        // hook wrote as well.
        hooks.setRealTime = [this](bool on) {
            m_switches.push_back(on);
            m_protection = on;
            (void)settings::writeText(settings::settingsFilePath(), settings::keys::RealTime,
                                      on ? settings::kTrue : settings::kFalse);
        };
        hooks.refreshScanTargets = [this] { ++m_refreshes; };
        hooks.openGameList = [this](QWidget*) { ++m_gameLists; };
        auto dialog = std::make_unique<CQzFree_Setting>(std::move(hooks));
        EXPECT_TRUE(dialog->Create(nullptr, framework::CDialogBase::Kind::Popup));
        dialog->show();
        return dialog;
    }
    // The fallback is a text that no setting uses, so a key that is absent fails a comparison
    // instead of passing for a default.
    std::u16string read(settings::Key key)
    {
        return settings::readText(settings::settingsFilePath(), key, u"<none>");
    }

    test::TempProgramFolder m_folder;
    // Read by the hook at the moment the dialog asks, so a test may set it at any time before
    // that.
    bool m_protection = true;
    // The argument of each setRealTime call in order; empty means that the dialog never asked for
    // a switch.
    std::vector<bool> m_switches;
    int m_refreshes = 0;
    int m_gameLists = 0;
};

TEST_F(SettingsDialogTest, EveryControlInItsPlaceWithItsCaptionAndTip)
{
    // An unrelated section makes the file exist without any scan settings, so the states checked
    // further down are the dialog's defaults.
    writeIni("[OTHER]\nX=1\n");
    auto dialog = open();
    EXPECT_EQ(dialog->size(), QSize(520, 470));
    // One row per check box or radio button. QRect takes x, y, width and height, so 1027 starts at
    // x 42 and its last column is 42 + 105 - 1 = 146.
    const struct
    {
        int id;
        QRect place;
        const char* caption;
        const char* tip;
    } controls[] = {
        {1027, {42, 118, 105, 15}, "실행파일 검사", "exe,dll 파일 만 가능"},
        {1028, {42, 138, 105, 15}, "모든파일 검사", "모든 파일 검사 가능"},
        {1029, {57, 158, 115, 15}, "매크로 파일 검사", "오피스 파일 검사 가능"},
        {1030, {190, 118, 105, 15}, "압축파일", "압축 파일 검사 가능"},
        {1053, {190, 138, 105, 15}, "휴리스틱 검사", "의심파일 검사 가능"},
        {1161, {190, 158, 115, 15}, "불필요 정보 검사", "불필요 검사 가능"},
        {1037, {328, 118, 105, 15}, "시스템 복원폴더 검사", "시스템 복원 폴더 검사 가능"},
        {1162,
         {328, 138, 135, 15},
         "부팅 후 자동 검사",
         "프로그램 시작 후 자동 검사를 진행 하도록 설정가능"},
        {1055, {42, 238, 105, 15}, "그대로 두기", "삭제 되는 항목의 경우 그대로 둠"},
        {1056, {42, 258, 105, 15}, "백업후 삭제", "삭제 되는 항목의 경우 백업후 삭제"},
        {1057, {42, 278, 105, 15}, "즉시 삭제", "삭제 되는 항목의 경우 즉시 삭제"},
        {1054, {152, 258, 85, 15}, "치료시 백업", "모든 항목의 치료나 삭제시 백업"},
        {1058, {284, 228, 190, 15}, "실시간 감시기 작동", "실시간 감시기 기능"},
        {1035, {284, 285, 85, 15}, "싱글 검사", "서비스 엔진으로 검사"},
        {1036, {391, 285, 85, 15}, "듀얼 검사", "Brevanthorix/서비스 엔진 검사"},
        {1014, {42, 358, 190, 15}, "부팅 시 자동 업데이트", "부팅과 함께 업데이트 진행"},
        {1015, {57, 378, 190, 15}, "업데이트 창 숨기기", "부팅 업데이트 시 창 숨기기"},
        {1018, {284, 353, 190, 15}, "예약 검사 창 숨기기", "예약 검사 진행시 창 숨기기"},
        {1019, {284, 383, 100, 15}, "게임모드 실행", "게임 상태 일때 프로그램 동작을 최소화 함"},
    };
    for (const auto& c : controls) {
        QAbstractButton* box = dialog->button(c.id);
        // The next lines dereference box, so a missing control has to end the test here; the
        // streamed id tells which row it was.
        ASSERT_NE(box, nullptr) << c.id;
        EXPECT_EQ(box->geometry(), c.place) << c.id;
        EXPECT_EQ(box->text(), QString::fromUtf8(c.caption)) << c.id;
        EXPECT_EQ(box->toolTip(), QString::fromUtf8(c.tip)) << c.id;
        EXPECT_EQ(box->toolTipDuration(), 10000) << c.id;
        EXPECT_EQ(box->cursor().shape(), Qt::PointingHandCursor) << c.id;
    }
    EXPECT_EQ(dialog->GetDlgItem(1112)->geometry(), QRect(354, 158, 50, 15));
    EXPECT_EQ(dialog->GetDlgItem(1115)->geometry(), QRect(328, 161, 25, 15));
    EXPECT_EQ(dialog->GetDlgItem(1116)->geometry(), QRect(408, 161, 75, 15));
    EXPECT_EQ(dialog->GetDlgItem(1121)->geometry(), QRect(385, 383, 44, 15));
    EXPECT_EQ(dialog->GetDlgItem(IDOK)->geometry(), QRect(170, 430, 80, 26));
    EXPECT_EQ(dialog->GetDlgItem(IDCANCEL)->geometry(), QRect(270, 430, 80, 26));
    // isVisible() is false for every child until the window is shown. The check has meaning only
    // because open() has called show().
    EXPECT_FALSE(dialog->GetDlgItem(1016)->isVisible());
    EXPECT_FALSE(dialog->GetDlgItem(1048)->isEnabled());
    // Collecting the texts compares order and number at once. The order matters elsewhere:
    // OkWritesTheChoicesAndReopeningShowsThem picks "1시간" by its index 4.
    QStringList items;
    for (int i = 0; i < dialog->delayList()->count(); ++i)
        items << dialog->delayList()->itemText(i);
    EXPECT_EQ(items, (QStringList{"5분", "10분", "20분", "30분", "1시간", "2시간"}));

    // Without a SCAN section: executables only, macro checked but disabled, archives and
    // heuristics off, garbage on, automatic scan on with the list disabled at "20분".
    EXPECT_TRUE(dialog->button(1027)->isChecked());
    EXPECT_TRUE(dialog->button(1029)->isChecked());
    EXPECT_FALSE(dialog->button(1029)->isEnabled());
    EXPECT_FALSE(dialog->button(1030)->isChecked());
    EXPECT_FALSE(dialog->button(1053)->isChecked());
    EXPECT_TRUE(dialog->button(1161)->isChecked());
    EXPECT_TRUE(dialog->button(1162)->isChecked());
    EXPECT_FALSE(dialog->delayList()->isEnabled());
    EXPECT_FALSE(dialog->GetDlgItem(1115)->isEnabled());
    EXPECT_EQ(dialog->delayList()->currentText(), QStringLiteral("20분"));
    EXPECT_TRUE(dialog->button(1056)->isChecked());
    EXPECT_TRUE(dialog->button(1036)->isChecked());
    EXPECT_FALSE(qz::test::saveScreenshot(*dialog, QStringLiteral("settings_dialog")).isEmpty());

    // By the MFC convention a true result means that the message is used up. Return and Escape
    // then never reach the default handling, which would close the dialog.
    for (int key : {VK_RETURN, VK_ESCAPE, VK_DELETE, VK_F1})
        EXPECT_TRUE(dialog->PreTranslateMessage({nullptr, WM_KEYDOWN, WPARAM(key), 0})) << key;
    EXPECT_TRUE(dialog->PreTranslateMessage({nullptr, WM_SYSKEYDOWN, VK_F4, 0}));
    // The command must arrive at the openGameList hook, and exactly once.
    dialog->sendCommand(CQzFree_Setting::kGameListId);
    EXPECT_EQ(m_gameLists, 1);
}

TEST_F(SettingsDialogTest, TheMethodAndAutomaticScanBoxesEnableTheirDependents)
{
    auto dialog = open();
    dialog->button(1028)->click();
    EXPECT_TRUE(dialog->button(1029)->isEnabled());
    // 1027 and 1028 exclude each other, so choosing 1027 again takes the check from 1028 and the
    // macro box is locked once more.
    dialog->button(1027)->click();
    EXPECT_FALSE(dialog->button(1029)->isEnabled());
    // The delay list works the other way round from the macro box: it is enabled while its box
    // 1162 is unchecked.
    dialog->button(1162)->click(); // unchecked
    EXPECT_TRUE(dialog->delayList()->isEnabled());
    EXPECT_TRUE(dialog->GetDlgItem(1116)->isEnabled());
    dialog->button(1162)->click();
    EXPECT_FALSE(dialog->delayList()->isEnabled());
    // The three radio groups are independent.
    dialog->button(1057)->click();
    // Each choice may release only buttons of its own group. 1027 was chosen before these two
    // clicks and must still be checked after them.
    dialog->button(1035)->click();
    EXPECT_TRUE(dialog->button(1027)->isChecked());
    EXPECT_TRUE(dialog->button(1057)->isChecked());
    EXPECT_TRUE(dialog->button(1035)->isChecked());
}

TEST_F(SettingsDialogTest, OkWritesTheChoicesAndReopeningShowsThem)
{
    writeIni("");
    {
        // The inner scope destroys this dialog before the second one opens, so the values shown
        // again can only have come from the file.
        auto dialog = open();
        dialog->button(1162)->click();
        dialog->delayList()->setCurrentIndex(4); // "1시간"
        dialog->button(1030)->click();
        dialog->button(1035)->click();
        dialog->sendCommand(IDOK);
    }
    // The delay is stored in minutes and not as a list index: entry 4, "1시간", becomes 60.
    EXPECT_EQ(read(settings::keys::AutoScanMinutes), u"60");
    EXPECT_EQ(read(settings::keys::AutoScanFlag), u"FALSE");
    EXPECT_EQ(read(settings::keys::ScanCompress), u"TRUE");
    // The dialog opens with 1036 chosen; taking 1035 instead is what stores FALSE here.
    EXPECT_EQ(read(settings::keys::ActionEngine), u"FALSE");
    // No click touched the game mode box and the file began empty, so OK also writes the settings
    // that were left alone.
    EXPECT_EQ(read(settings::keys::GameMode), u"TRUE");
    EXPECT_EQ(m_refreshes, 1);
    EXPECT_TRUE(m_switches.empty()); // the box agreed with the protection
    auto again = open();
    EXPECT_EQ(again->delayList()->currentText(), QStringLiteral("1시간"));
    EXPECT_TRUE(again->button(1035)->isChecked());
}

TEST_F(SettingsDialogTest, CancelWritesNothing)
{
    writeIni("[SCAN]\nMETHOD=2\n");
    // Taken before the dialog opens, so the later comparison covers loading too: neither opening
    // nor Cancel may change a byte.
    const std::string before = ini();
    auto dialog = open();
    dialog->button(1027)->click();
    // The real-time box takes effect on OK only. With Cancel the click must not reach the
    // setRealTime hook.
    dialog->button(1058)->click();
    dialog->sendCommand(IDCANCEL);
    EXPECT_EQ(ini(), before);
    EXPECT_TRUE(m_switches.empty());
    EXPECT_EQ(m_refreshes, 0);
}

TEST_F(SettingsDialogTest, TheRealTimeBoxSwitchesOnlyWhenItDiffersFromTheProtection)
{
    // The ini file always says TRUE, so the box starts checked whatever the protection does. In
    // the last row the box is checked while the protection is off, so OK asks for one switch to
    // true without any click.
    struct Case
    {
        bool protection;
        bool clickBox; // from the loaded "TRUE"
        std::vector<bool> switches;
    } const cases[] = {
        {true, true, {false}},  // unchecked while on: switched off
        {true, false, {}},      // both on: nothing
        {false, false, {true}}, // checked while off: switched on
    };
    for (const Case& c : cases) {
        // The file is written anew in each round because the hook may have changed it: after the
        // first row the key says FALSE, and the next dialog would start unchecked.
        writeIni("[REALTIME]\nREALTIME=TRUE\n");
        // This has to be set again as well, since the hook moved it to false in the first row.
        m_protection = c.protection;
        m_switches.clear();
        auto dialog = open();
        if (c.clickBox)
            dialog->button(CQzFree_Setting::kRealTimeId)->click();
        dialog->sendCommand(IDOK);
        EXPECT_EQ(m_switches, c.switches) << c.protection << c.clickBox;
    }
    // Unchecked and switched off: the key says so.
    EXPECT_EQ(read(settings::keys::RealTime), u"TRUE");
    // With an empty file the box starts checked by default. One click unchecks it while the
    // protection is on, so OK calls the hook with false and the key ends as FALSE.
    writeIni("");
    m_protection = true;
    auto dialog = open();
    dialog->button(CQzFree_Setting::kRealTimeId)->click();
    dialog->sendCommand(IDOK);
    EXPECT_EQ(read(settings::keys::RealTime), u"FALSE");
}

} // namespace
} // namespace qz::app
