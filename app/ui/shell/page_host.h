#pragma once
// The page host of the main window: the nine function pages shown one at a time on frame 1000,
// with the navigation buttons, the title image of the current page, the small links, the
// advertisement area and the notice line.

#include <array>
#include <functional>
#include <memory>

#include <QString>

#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/notice_line.h"

class QLabel;

namespace qz::controls {
class CxSkinBtn;
class CxSkinStatic;
} // namespace qz::controls

namespace qz::app {

class CAdvertisementView;

class CBrevanthorixFreeSubDlg : public CShellPage
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 163;
    static constexpr int kWidth = 681;
    static constexpr int kHeight = 495;
    static constexpr int kBackgroundBitmap = 172;
    static constexpr int kOfflineBitmap = 229;
    // The timer that creates the pages, once, one second after the page host initialises.
    static constexpr UINT_PTR kCreatePagesTimer = 2243;
    static constexpr UINT kCreatePagesDelayMs = 1000;

    // Control ids.
    static constexpr int kFrameId = 1000;
    static constexpr int kForwardId = 1050;
    static constexpr int kHomeId = 1048;
    static constexpr int kBackwardId = 1049;
    static constexpr int kTitleId = 1108;
    static constexpr int kProductSiteId = 1009;
    static constexpr int kSettingsId = 1047;
    static constexpr int kSupportBoardId = 1046;
    static constexpr int kSpareId = 1045;
    static constexpr int kAdvertisementId = 1034;
    static constexpr int kOfflinePictureId = 1128;
    static constexpr int kNoticeId = CNoticeLine::kId;

    // Makes the page of an index, not yet created.
    using PageFactory =
        std::function<std::unique_ptr<framework::CDialogBase>(int index, QWidget* parent)>;
    using LinkOpener = CNoticeLine::LinkOpener;

    explicit CBrevanthorixFreeSubDlg(MainWindowServices& shell, QWidget* parent = nullptr);
    ~CBrevanthorixFreeSubDlg() override;

    // Replaces the page factory; only before the pages are created (default: makeFunctionPage).
    void setPageFactory(PageFactory factory);
    // Creates the nine pages in index order on the frame, hidden, and selects page 0; what timer
    // 2243 does. Once: later calls return true without doing anything. False when the window
    // does not exist yet or a page could not be made or created.
    bool createPages();
    // True once the pages exist.
    bool pagesCreated() const { return m_created; }

    // Shows page index with its title image and hides the others (see page_host.cpp).
    void SelectPage(int index);
    int currentPage() const { return m_current; }
    // The page of an index, or null (before the pages exist, or out of range).
    framework::CDialogBase* page(int index) const;
    // Page 1 as the scan operations; null before the pages exist.
    ScanPageOperations* scanPage() const;
    // The bitmap number the title image (1108) shows now.
    int titleImage() const { return m_titleImage; }
    // The title image of a page index (-1 for other indexes).
    static int titleImageOf(int index);
    // Where the forward (1050) and backward (1049) buttons lead from a page.
    static int forwardOf(int index);
    static int backwardOf(int index);

    void setNoticeText(const QString& text);
    void setNoticeLink(const QString& link);
    void setLinkOpener(LinkOpener opener);
    // Shows the picture 1128 over the advertisement area while offline.
    void setOnline(bool online);
    // The advertisement area: the page of address (none for an empty address), or offline the
    // picture 1128 with the page view shrunk to nothing.
    void showAdvertisement(const QString& address);
    void showAdvertisementOffline();
    CAdvertisementView* advertisementView() const { return m_advertisement; }
    bool isOnline() const { return m_notice->isOnline(); }

protected:
    bool OnInitDialog() override;

private:
    void createControls();
    void setTitleImage(int bitmap);
    bool refuseWhileScanning();
    void step(int target);
    void goHome();
    void openSettings();

    MainWindowServices& m_shell;
    PageFactory m_factory;
    std::array<std::unique_ptr<framework::CDialogBase>, kPageCount> m_pages;
    std::unique_ptr<CSub_Option> m_option;
    bool m_created = false;
    int m_current = 0;
    int m_titleImage = 0;
    controls::CxSkinBtn* m_title = nullptr;
    CNoticeLine* m_notice = nullptr;
    QLabel* m_offlinePicture = nullptr;
    CAdvertisementView* m_advertisement = nullptr;
};

} // namespace qz::app
