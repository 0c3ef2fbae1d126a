#pragma once
// The home page of the main window: the big shaped buttons of the main functions over the
// background bitmap, three small links along the top and the notice line at the bottom.
//
// The page-selecting buttons need the page host: setPageHost names it; without that call the
// home page uses the page host placed beside it in the same parent (the main window's body).

#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QRect>
#include <QString>

#include "app/ui/shell/notice_line.h"

struct QzSkinDescription;

namespace qz::controls {
class CxSkinButton;
class CxSkinStatic;
} // namespace qz::controls

namespace qz::app {

class CBrevanthorixFreeSubDlg;
class MainWindowServices;

// The folder the home page's quick scan looks at (the system folder of the platform).
std::u16string quickScanSystemFolder();

// How a home page reads its skin description: true when the skin library filled it. The
// default loads the skin library and asks it; returns the previous reader (an empty one restores
// the default).
using SkinDescriptionReader = std::function<bool(QzSkinDescription* description)>;
SkinDescriptionReader setSkinDescriptionReader(SkinDescriptionReader reader);

class CBrevanthorixFreeMainDlg : public CShellPage
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 168;
    static constexpr int kWidth = 681;
    static constexpr int kHeight = 495;
    static constexpr int kBackgroundBitmap = 170;

    // Control ids.
    static constexpr int kRealTimeId = 1002;
    static constexpr int kScanTargetsId = 1003;
    static constexpr int kPowerSavingId = 1010;
    static constexpr int kOptimizationId = 1011;
    static constexpr int kSchedulerId = 1012;
    static constexpr int kInformationId = 1013;
    static constexpr int kStartupId = 1014;
    static constexpr int kQuickScanId = 1019;
    static constexpr int kUpdateId = 1049;
    static constexpr int kProductSiteId = 1008;
    static constexpr int kSettingsId = 1020;
    static constexpr int kSupportBoardId = 1016;
    static constexpr int kNoticeId = CNoticeLine::kId;

    using LinkOpener = CNoticeLine::LinkOpener;

    // Builds the controls; loads the skin library and reads its description of the shapes.
    explicit CBrevanthorixFreeMainDlg(MainWindowServices& shell, QWidget* parent = nullptr);
    ~CBrevanthorixFreeMainDlg() override;

    // The page host the page buttons select pages of (see the file comment).
    void setPageHost(CBrevanthorixFreeSubDlg* pageHost);
    CBrevanthorixFreeSubDlg* pageHost() const;

    // The real-time check box (1002); setting it changes only the box, not the protection.
    bool isRealTimeChecked() const;
    void setRealTimeChecked(bool checked);
    // Without the service's file filter the switch cannot be turned on: it is shown off and
    // disabled, with the reason as its tool tip.
    void setRealTimeAvailable(bool available);

    // The notice line (1103), the link a click on it opens, and who opens it.
    void setNoticeText(const QString& text);
    void setNoticeLink(const QString& link);
    void setLinkOpener(LinkOpener opener);
    // While offline a click on the notice line does nothing.
    void setOnline(bool online);

    // What the hero card's shield shows: the state of the switch 1002, which the main window
    // keeps in step with the service, the tray icon and the menu.
    enum class Shield { On, Off, Unavailable };
    Shield shieldState() const;
    // The shield's place on the page.
    static QRect shieldPlace();

    // True when the skin library described the shaped buttons.
    bool hasSkinDescription() const { return m_skinDescribed; }

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    void applySkinDescription();
    void showFunctionPage(int index);
    void quickScan();
    void openSettings();

    MainWindowServices& m_shell;
    QPointer<CBrevanthorixFreeSubDlg> m_pageHost;
    controls::CxSkinButton* m_realTime = nullptr;
    CNoticeLine* m_notice = nullptr;
    std::unique_ptr<QzSkinDescription> m_skin;
    bool m_skinDescribed = false;
    bool m_realTimeAvailable = true;
};

} // namespace qz::app
