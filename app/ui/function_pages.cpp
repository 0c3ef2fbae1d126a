#include "app/ui/function_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "framework/fonts.h"
#include "framework/keys.h"

namespace qz::app {
namespace {

// Every function page fills the page host's frame.
constexpr int kPageWidth = 410;
constexpr int kPageHeight = 260;

const QString kLaterVersion = QStringLiteral("이 화면은 다음 버전에서 제공됩니다.");
const QString kTextFace = QStringLiteral("굴림");

// The label starts without a parent; adding it to a page's installed layout makes the page its
// owner. Plain text format keeps markup in a name from being interpreted.
QLabel* makeLine(const QString& text, int pixelHeight, bool bold, const QString& colour)
{
    auto* line = new QLabel(text);
    line->setFont(framework::windowsFont(kTextFace, pixelHeight, bold));
    line->setAlignment(Qt::AlignCenter);
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return line;
}

} // namespace

PlaceholderPage::PlaceholderPage(int templateId, int width, int height, const QString& pageName,
                                 QWidget* parent)
    : CDialogBase(templateId, width, height, parent), m_pageName(pageName)
{
    // A child widget does not paint its own palette background unless this is set, so the colour
    // below would not show.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0xF7, 0xF9, 0xFC));
    setPalette(colours);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    // This stretch and the equal one at the end share the spare height, which centres the lines
    // vertically.
    layout->addStretch(1);
    layout->addWidget(makeLine(pageName, 16, true, QStringLiteral("#2B3A55")));
    layout->addWidget(makeLine(kLaterVersion, 12, false, QStringLiteral("#5B6B84")));
    layout->addStretch(1);
}

bool PlaceholderPage::PreTranslateMessage(const MSG& message)
{
    // Returning true marks the key as handled, so the check must come before the base class gets
    // to act on it.
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

CSub_Optimization::CSub_Optimization(QWidget* parent)
    : PlaceholderPage(130, kPageWidth, kPageHeight, QStringLiteral("개인정보 최적화"), parent)
{}

CSub_Msconfig::CSub_Msconfig(QWidget* parent)
    : PlaceholderPage(139, kPageWidth, kPageHeight, QStringLiteral("시작 프로그램"), parent)
{}

CSub_Rest::CSub_Rest(QWidget* parent)
    : PlaceholderPage(174, kPageWidth, kPageHeight, QStringLiteral("복원"), parent)
{}

CSub_Log::CSub_Log(QWidget* parent)
    : PlaceholderPage(171, kPageWidth, kPageHeight, QStringLiteral("로그 보기"), parent)
{}

// Derives from CDialogBase directly, so it has neither the placeholder's lines nor its key filter,
// and makeFunctionPage does not create it.
CSub_Option::CSub_Option(QWidget* parent) : CDialogBase(kTemplateId, kWidth, kHeight, parent) {}

// The caller owns the page. If it also becomes a Qt child of parent, release it before parent is
// destroyed, or both would delete it.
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
    // Both -1 and kPageCount (9) end here, so a caller must test for null.
    default:
        return nullptr;
    }
}

} // namespace qz::app
