#pragma once
// The nine function pages of the page host and the option page, as placeholders until each
// page's own work replaces it: each keeps its template number and size, swallows the keys a page
// must not close on and says plainly that it comes in a later version. The scan page placeholder
// answers the scan operations honestly: it has no scan engine.

#include <memory>
#include <string>

#include <QString>

#include "app/ui/shell.h"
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

// A function page that is not built yet: its template size, the page keys swallowed, and one
// centred line saying the page comes later.
class PlaceholderPage : public framework::CDialogBase
{
    Q_OBJECT

public:
    PlaceholderPage(int templateId, int width, int height, const QString& pageName,
                    QWidget* parent = nullptr);

    // The page's name shown above the notice line.
    const QString& pageName() const { return m_pageName; }

    bool PreTranslateMessage(const MSG& message) override;

private:
    QString m_pageName;
};

class CSub_Scan_Node : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Scan_Node(QWidget* parent = nullptr);
};

// The scan page until the scan engine comes: it keeps the settings it is given and refuses to
// bind engines.
class CSub_Scan_Real : public PlaceholderPage, public ScanPageOperations
{
    Q_OBJECT
public:
    explicit CSub_Scan_Real(QWidget* parent = nullptr);

    bool isScanRunning() const override { return m_running; }
    void setScanRunning(bool running) override { m_running = running; }
    bool enginesLoaded() const override { return false; }
    void PrepareScan() override;
    void setAllFileTypes(bool allFiles) override { m_allFileTypes = allFiles; }
    void setTargetList(const std::u16string& targets) override { m_targets = targets; }
    void setLocalEngine(bool on) override { m_localEngine = on; }
    void setFinished(bool finished) override { m_finished = finished; }
    void setUnneededInformation(bool on) override { m_unneededInformation = on; }
    void setMalwareAreas(bool registry, bool cookies, bool files) override;
    void setScheduled(bool scheduled) override { m_scheduled = scheduled; }
    void setFileTargets(bool on) override { m_fileTargets = on; }
    // False, with a debug line: no scan engine is built into this version.
    bool InitEngines() override;
    // Ends the scan at once (the running flag cleared), with the same debug line.
    void RunScan() override;
    void UnloadEngines() override {}

    // What the callers set, for the scan page that replaces this one.
    bool allFileTypes() const { return m_allFileTypes; }
    const std::u16string& targetList() const { return m_targets; }
    bool localEngine() const { return m_localEngine; }
    bool finished() const { return m_finished; }
    bool unneededInformation() const { return m_unneededInformation; }
    bool scheduled() const { return m_scheduled; }
    bool fileTargets() const { return m_fileTargets; }
    bool malwareRegistry() const { return m_malwareRegistry; }
    bool malwareCookies() const { return m_malwareCookies; }
    bool malwareFiles() const { return m_malwareFiles; }

private:
    bool m_running = false;
    bool m_allFileTypes = false;
    std::u16string m_targets;
    bool m_localEngine = false;
    bool m_finished = false;
    bool m_unneededInformation = false;
    bool m_scheduled = false;
    bool m_fileTargets = false;
    bool m_malwareRegistry = false;
    bool m_malwareCookies = false;
    bool m_malwareFiles = false;
};

class CSub_Economy : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Economy(QWidget* parent = nullptr);
};

class CSub_Optimization : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Optimization(QWidget* parent = nullptr);
};

class CSub_Schedule : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Schedule(QWidget* parent = nullptr);
};

class CSub_Information : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Information(QWidget* parent = nullptr);
};

class CSub_Msconfig : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Msconfig(QWidget* parent = nullptr);
};

class CSub_Rest : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Rest(QWidget* parent = nullptr);
};

class CSub_Log : public PlaceholderPage
{
    Q_OBJECT
public:
    explicit CSub_Log(QWidget* parent = nullptr);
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
