#pragma once
// The option page, and the one place that names the page classes the page host creates: the
// scan page is CSub_Scan_Real of app/ui/scan_page.h, the other function pages have their own
// files (included here).

#include <memory>
#include <string>

#include <QString>

#include "app/ui/tools/economy_page.h"
#include "app/ui/tools/information_page.h"
#include "app/ui/tools/msconfig_page.h"
#include "app/ui/tools/optimization_page.h"
#include "app/ui/scan/scan_page.h"
#include "app/ui/scan/scan_targets_page.h"
#include "app/ui/tools/schedule_page.h"
#include "app/ui/shell/shell.h"
#include "framework/dialog.h"

class QWidget;

namespace qz::app {

// Page indexes of the page host.
inline constexpr int kPageScanTargets = 0;
inline constexpr int kPageScan = 1;
inline constexpr int kPagePowerSaving = 2;
inline constexpr int kPageOptimization = 3;
inline constexpr int kPageScheduler = 4;
inline constexpr int kPageInformation = 5;
inline constexpr int kPageStartup = 6;
inline constexpr int kPageRestore = 7;
inline constexpr int kPageLogs = 8;
inline constexpr int kPageCount = 9;

// A page that wants to hear when the page host shows it (the restore page refreshes its list).
class PageActivation
{
public:
    virtual ~PageActivation() = default;
    // Called by the page host each time it selects this page, before showing it.
    virtual void onPageSelected() = 0;
};

// The empty option page: constructed with the others, sized, never created.
class CSub_Option : public framework::CDialogBase
{
    Q_OBJECT
public:
    static constexpr int kTemplateId = 103;
    static constexpr int kWidth = 558;
    static constexpr int kHeight = 567;
    explicit CSub_Option(QWidget* parent = nullptr);
};

// The function page of an index (kPageScanTargets .. kPageLogs), not yet created; null for any
// other index.
std::unique_ptr<framework::CDialogBase> makeFunctionPage(int index, QWidget* parent);

} // namespace qz::app
