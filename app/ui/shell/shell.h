#pragma once
// What the windows of the shell ask of each other: the pages reach the main window through
// MainWindowServices, and every caller that starts or leaves a scan reaches the scan page through
// ScanPageOperations. The main window implements the first; the scan page (page 1 of the page
// host) implements the second. Tests put recording objects in their place.

#include <string>

#include <QString>

namespace qz::app {

class CSysTempTrayIcon;

// The operations of the scan page that the home page, the page host, the main window and the
// scheduler call, in the orders their callers give.
class ScanPageOperations
{
public:
    virtual ~ScanPageOperations() = default;

    // While set, start requests are ignored and the shell refuses to exit, navigate or update.
    virtual bool isScanRunning() const = 0;
    virtual void setScanRunning(bool running) = 0;
    // Whether InitEngines has bound engines that UnloadEngines would free.
    virtual bool enginesLoaded() const = 0;

    // Clears the result tree, resets the counters and reads the scan settings.
    virtual void PrepareScan() = 0;
    // The file-type switch: all files (true) or executable types only (false).
    virtual void setAllFileTypes(bool allFiles) = 0;
    // The scan target list (drives and folders separated by ",").
    virtual void setTargetList(const std::u16string& targets) = 0;
    virtual void setLocalEngine(bool on) = 0;
    virtual void setFinished(bool finished) = 0;
    virtual void setUnneededInformation(bool on) = 0;
    virtual void setMalwareAreas(bool registry, bool cookies, bool files) = 0;
    virtual void setScheduled(bool scheduled) = 0;
    virtual void setFileTargets(bool on) = 0;

    // Binds the engines for a scan; false when a required engine step failed.
    virtual bool InitEngines() = 0;
    // Runs the phases and the finish (keeps the window alive by pumping messages).
    virtual void RunScan() = 0;
    virtual void UnloadEngines() = 0;
};

// What the pages and popups ask of the main window.
class MainWindowServices
{
public:
    // Pages of the main window's body.
    static constexpr int kHomePage = 0;
    static constexpr int kPageHost = 1;

    virtual ~MainWindowServices() = default;

    // Shows the home page (0) or the page host (1) and hides the other.
    virtual void showMainPage(int index) = 0;
    // The scan page, or null while it does not exist.
    virtual ScanPageOperations* scanPage() = 0;
    // True while the scan page runs a scan.
    virtual bool isScanRunning() = 0;
    // The manual update (tray command, update buttons).
    virtual void manualUpdate() = 0;
    // Switches real-time protection on or off and keeps the check box, the tray menu, the tray
    // icon and the setting in step.
    virtual void setRealTimeProtection(bool on) = 0;
    // Opens the settings dialog (or says why not while a scan runs).
    virtual void openSettings() = 0;
    // Which web page to open in the user's browser.
    enum class WebPage { ProductSite, SupportBoard };
    virtual void openWebPage(WebPage page) = 0;
    // Opens a notice's or an advertisement's link in the user's browser: only http and https
    // links, and only while the computer is connected.
    virtual void openLink(const QString& link) = 0;
    // The information balloon of the tray icon (text first, title second; 10 seconds).
    virtual void showBalloon(const QString& text, const QString& title) = 0;
    // The main window's show command.
    virtual void showMainWindow() = 0;
};

} // namespace qz::app
