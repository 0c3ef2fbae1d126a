#pragma once
// Recording stand-ins for the tests of the home page and the page host: a main window that
// writes down what the pages ask of it, and function pages (one of them a scan page) that write
// down what the page host and the home page do to them, all into one call list.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMouseEvent>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/page_host.h"
#include "app/ui/shell/popup_msg.h"
#include "app/ui/shell/shell.h"
#include "framework/dialog.h"

namespace qz::app::test {

using CallLog = std::vector<std::string>;

inline std::string flag(bool on)
{
    return on ? "1" : "0";
}

class FakeShell : public MainWindowServices
{
public:
    explicit FakeShell(CallLog& log) : m_log(log) {}

    void showMainPage(int index) override
    {
        m_log.push_back("showMainPage(" + std::to_string(index) + ")");
    }
    ScanPageOperations* scanPage() override { return host ? host->scanPage() : nullptr; }
    bool isScanRunning() override
    {
        ScanPageOperations* scan = scanPage();
        return scan && scan->isScanRunning();
    }
    void manualUpdate() override { m_log.push_back("manualUpdate"); }
    void setRealTimeProtection(bool on) override
    {
        m_log.push_back("setRealTimeProtection(" + flag(on) + ")");
    }
    void openSettings() override { m_log.push_back("openSettings"); }
    void openLink(const QString& link) override
    {
        m_log.push_back("openLink(" + link.toStdString() + ")");
    }
    void openWebPage(WebPage page) override
    {
        m_log.push_back(page == WebPage::ProductSite ? "openWebPage(ProductSite)"
                                                     : "openWebPage(SupportBoard)");
    }
    void showBalloon(const QString& text, const QString& title) override
    {
        m_log.push_back("showBalloon(" + text.toStdString() + "|" + title.toStdString() + ")");
    }
    void showMainWindow() override { m_log.push_back("showMainWindow"); }

    CBrevanthorixFreeSubDlg* host = nullptr;

private:
    CallLog& m_log;
};

// A function page of the frame's size; its data exchange fails while updateFails is set.
class RecordingPage : public framework::CDialogBase, public PageActivation
{
public:
    RecordingPage(int index, CallLog& log, QWidget* parent)
        : CDialogBase(900 + index, 410, 260, parent), m_index(index), m_log(log)
    {}
    void onPageSelected() override { m_log.push_back("selected(" + std::to_string(m_index) + ")"); }

    bool updateFails = false;
    int updates = 0;

protected:
    bool DoDataExchange(bool saveAndValidate) override
    {
        if (saveAndValidate)
            ++updates;
        return !(saveAndValidate && updateFails) && CDialogBase::DoDataExchange(saveAndValidate);
    }

private:
    int m_index;
    CallLog& m_log;
};

class RecordingScanPage : public RecordingPage, public ScanPageOperations
{
public:
    RecordingScanPage(CallLog& log, QWidget* parent)
        : RecordingPage(kPageScan, log, parent), m_log(log)
    {}

    bool isScanRunning() const override { return running; }
    void setScanRunning(bool on) override
    {
        running = on;
        m_log.push_back("setScanRunning(" + flag(on) + ")");
    }
    bool enginesLoaded() const override { return loaded; }
    void PrepareScan() override { m_log.push_back("PrepareScan"); }
    void setAllFileTypes(bool on) override { m_log.push_back("setAllFileTypes(" + flag(on) + ")"); }
    void setTargetList(const std::u16string& targets) override
    {
        m_log.push_back("setTargetList(" + QString::fromStdU16String(targets).toStdString() + ")");
    }
    void setLocalEngine(bool on) override { m_log.push_back("setLocalEngine(" + flag(on) + ")"); }
    void setFinished(bool on) override { m_log.push_back("setFinished(" + flag(on) + ")"); }
    void setUnneededInformation(bool on) override
    {
        m_log.push_back("setUnneededInformation(" + flag(on) + ")");
    }
    void setMalwareAreas(bool registry, bool cookies, bool files) override
    {
        m_log.push_back("setMalwareAreas(" + flag(registry) + flag(cookies) + flag(files) + ")");
    }
    void setScheduled(bool on) override { m_log.push_back("setScheduled(" + flag(on) + ")"); }
    void setFileTargets(bool on) override { m_log.push_back("setFileTargets(" + flag(on) + ")"); }
    bool InitEngines() override
    {
        m_log.push_back("InitEngines");
        return true;
    }
    void RunScan() override { m_log.push_back("RunScan"); }
    void UnloadEngines() override
    {
        loaded = false;
        m_log.push_back("UnloadEngines");
    }

    bool running = false;
    bool loaded = false;

private:
    CallLog& m_log;
};

// A page factory of recording pages; made counts the pages it made.
inline CBrevanthorixFreeSubDlg::PageFactory recordingFactory(CallLog& log, int& made)
{
    return [&log, &made](int index, QWidget* parent) -> std::unique_ptr<framework::CDialogBase> {
        ++made;
        if (index == kPageScan)
            return std::make_unique<RecordingScanPage>(log, parent);
        return std::make_unique<RecordingPage>(index, log, parent);
    };
}

// A left click at pos, as the user makes it.
inline void click(QWidget& widget, QPoint pos)
{
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, pos, widget.mapToGlobal(pos), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
    }
}

// The message boxes shown while an action runs, answered with OK at once; a guard ends a box
// left open so that a broken test fails instead of hanging.
struct SeenBox
{
    int mode;
    QString firstLine;
    QString secondLine;
};

inline std::vector<SeenBox> boxesDuring(const std::function<void()>& action)
{
    std::vector<SeenBox> seen;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&seen] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<CQzFree_PopupMsg*>(widget);
            if (!box || !box->isVisible() || !box->isModalRunning())
                continue;
            seen.push_back({box->mode(), box->GetDlgItemText(CQzFree_PopupMsg::kFirstLineId),
                            box->GetDlgItemText(CQzFree_PopupMsg::kSecondLineId)});
            box->EndDialog(IDOK);
        }
    });
    answer.start(1);
    action();
    return seen;
}

} // namespace qz::app::test
