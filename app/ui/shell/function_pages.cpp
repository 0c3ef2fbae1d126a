/*
 * Turns a page index into a newly built page object handed back as its CDialogBase base class, so
 * a caller can hold and show pages without knowing their classes.
 */
#include "app/ui/shell/function_pages.h"

#include "app/ui/records/log_page.h"
#include "app/ui/quarantine/restore_page.h"

namespace qz::app {

CSub_Option::CSub_Option(QWidget* parent) : CDialogBase(kTemplateId, kWidth, kHeight, parent) {}

// With a parent given, Qt deletes the page together with that parent, so whoever holds the
// unique_ptr must release it or destroy the page first.
std::unique_ptr<framework::CDialogBase> makeFunctionPage(int index, QWidget* parent)
{
    switch (index) {
    case kPageScanTargets:
        return std::make_unique<CSub_Scan_Node>(parent);
    case kPageScan:
        return std::make_unique<CSub_Scan_Real>(parent);
    case kPagePowerSaving:
        return std::make_unique<CSub_Economy>(parent);
    case kPageOptimization:
        return std::make_unique<CSub_Optimization>(parent);
    case kPageScheduler:
        return std::make_unique<CSub_Schedule>(parent);
    case kPageInformation:
        return std::make_unique<CSub_Information>(parent);
    case kPageStartup:
        return std::make_unique<CSub_Msconfig>(parent);
    case kPageRestore:
        return std::make_unique<CSub_Rest>(parent);
    case kPageLogs:
        return std::make_unique<CSub_Log>(parent);
    default:
        return nullptr;
    }
}

} // namespace qz::app
