#pragma once
// The log viewer CSub_Log (dialog 171, page 8 of the page host): the scan, update and tools logs
// over records/log_view_model.h, listed whole or for a range of days, exported to a text file
// that the desktop's text editor then opens, printed through the system's print dialog, and
// their selected entries deleted.

#include <functional>
#include <vector>

#include <QString>

#include "framework/dialog.h"
#include "records/log_view_model.h"

class QDateEdit;
class QPrinter;

namespace qz::controls {
class CxSkinBtn;
class CxSkinListCtrl;
} // namespace qz::controls

namespace qz::app {

class CSub_Log : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 171;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kScanLogId = 1122;
    static constexpr int kUpdateLogId = 1123;
    static constexpr int kToolsLogId = 1124;
    static constexpr int kStartDayId = 1037;
    static constexpr int kEndDayId = 1038;
    static constexpr int kSearchId = 1031;
    static constexpr int kShowAllId = 1039;
    static constexpr int kExportId = 1040;
    static constexpr int kPrintId = 1041;
    static constexpr int kDeleteId = 1042;
    static constexpr int kListId = 1034;

    // The save-as question (an empty answer: cancelled), the opening of the exported file, and
    // the print question (false: cancelled); each replaceable for tests.
    using SaveChooser = std::function<QString(QWidget* owner, const QString& startFolder)>;
    using FileOpener = std::function<bool(const QString& path)>;
    using PrinterChooser = std::function<bool(QWidget* owner, QPrinter& printer)>;

    // The logs of logFolder (the user's log folder when empty).
    explicit CSub_Log(QWidget* parent = nullptr, std::string logFolder = {});
    ~CSub_Log() override;

    void setSaveChooser(SaveChooser chooser) { m_saveChooser = std::move(chooser); }
    void setFileOpener(FileOpener opener) { m_fileOpener = std::move(opener); }
    void setPrinterChooser(PrinterChooser chooser) { m_printerChooser = std::move(chooser); }

    int selectedLog() const { return m_model.selected(); }
    const records::LogViewModel& model() const { return m_model; }
    controls::CxSkinListCtrl* list() const { return m_list; }
    QDateEdit* startDay() const { return m_start; }
    QDateEdit* endDay() const { return m_end; }

    // What the radios and the buttons do.
    void SelectLog(int log);
    void OnShowAll();
    void OnSearch();
    void OnExport();
    void OnPrint();
    void OnDelete();
    // Prints the list as it is now on printer; false when nothing could be printed.
    bool printList(QPrinter& printer) const;

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    void createControls();
    void showRows();

    records::LogViewModel m_model;
    SaveChooser m_saveChooser;
    FileOpener m_fileOpener;
    PrinterChooser m_printerChooser;
    controls::CxSkinBtn* m_radios[3] = {};
    QDateEdit* m_start = nullptr;
    QDateEdit* m_end = nullptr;
    controls::CxSkinListCtrl* m_list = nullptr;
};

} // namespace qz::app
