/*
 * Lists one of three logs and lets the user narrow, export, print or delete what is listed. The
 * model holds the chosen log and the rows in view; choosing a log, searching, showing all and
 * deleting change the model first and then call showRows, which rebuilds the list. Export and
 * print read the model's rows and not the list, so they give the result of the last search or
 * show-all, whatever is selected. Dialogs and the opening of the file go through function members
 * that the constructor fills and the setters can replace. OnDelete relies on list row i being
 * model row i.
 */
#include "app/ui/records/log_page.h"

#include <QDateEdit>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QTreeWidgetItem>
#include <QUrl>

#include "common/message_box.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

// The index of a radio is at once its place, its pair of faces, its id counted from kScanLogId and
// the log number given to SelectLog, so the tables and ids must keep the same order.
constexpr QRect kRadioPlaces[3] = {{1, 1, 136, 24}, {137, 1, 136, 24}, {273, 1, 136, 24}};
// Faces of the radios: normal, checked.
constexpr int kRadioFaces[3][2] = {{7038, 7039}, {7041, 7040}, {7042, 7043}};
constexpr QRect kStartPlace(1, 53, 155, 20);
constexpr QRect kEndPlace(175, 53, 155, 20);
// The captions above the pickers.
constexpr QRect kStartLabelPlace(1, 36, 160, 14);
constexpr QRect kEndLabelPlace(175, 36, 160, 14);
constexpr QRect kListPlace(1, 100, 408, 159);
struct ButtonPlace
{
    int id;
    QRect place;
    int normal;
    int hover;
};
// The search button spans two lines of controls: from y = 33 to 73 it covers the captions, which
// start at 36, and the pickers, which end at 53 + 20 = 73. The other four are 74 wide and 75
// apart, in one line above the list.
constexpr ButtonPlace kButtons[] = {
    {CSub_Log::kSearchId, {348, 33, 61, 40}, 7031, 7030},
    {CSub_Log::kShowAllId, {105, 80, 74, 19}, 5028, 5027},
    {CSub_Log::kExportId, {180, 80, 74, 19}, 5024, 5042},
    {CSub_Log::kPrintId, {255, 80, 74, 19}, 5026, 5025},
    {CSub_Log::kDeleteId, {330, 80, 74, 19}, 5030, 5029},
};

const QString kTextFace = QStringLiteral("굴림");
const QString kStartLabel = QStringLiteral("검색 시작 날짜 : ");
const QString kEndLabel = QStringLiteral("검색 마지막 날짜 : ");
// Column 0 has no title and its cells stay empty; the four texts of a log row start at column 1.
// Both showRows and printList depend on this shift by one.
const QString kColumns[5] = {QString(), QStringLiteral("수  준"), QStringLiteral("날  짜"),
                             QStringLiteral("기능 이름"), QStringLiteral("내  용")};
// Together 385 pixels of the list's 408.
constexpr int kColumnWidths[5] = {25, 50, 120, 70, 120};
const QString kSaveTitle = QStringLiteral("다른 이름으로 저장");
const QString kSaveFilter = QStringLiteral("Text file (*.txt)");
const QString kPrintTitle = QStringLiteral("프린트 출력");
const char16_t kCaption[] = u"BrevanthorixFree";
// Said when the export file cannot be written (nothing was written to it).
const QString kExportFailed = QStringLiteral("%1 파일에 저장할 수 없습니다.\n%2");

// Gives an empty string both for a cancelled dialog and for one that ends without a file, so the
// caller has one case to test.
QString chooseSaveFile(QWidget* owner, const QString& startFolder)
{
    QFileDialog dialog(owner, kSaveTitle, startFolder, kSaveFilter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an extension is completed: report becomes report.txt.
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // Appending to an existing file is the point: no "replace?" question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// The desktop's default program for the file's type (xdg-open): a text editor for a .txt.
bool openInEditor(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// The dialog works on the caller's printer object, so the printer, pages and copies chosen are in
// it when this returns true.
bool choosePrinter(QWidget* owner, QPrinter& printer)
{
    QPrintDialog dialog(&printer, owner);
    dialog.setWindowTitle(kPrintTitle);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace

// The choosers start as the real dialogs, so the buttons work without any of the setters being
// called.
CSub_Log::CSub_Log(QWidget* parent, std::string logFolder)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_model(std::move(logFolder)),
      m_saveChooser(chooseSaveFile), m_fileOpener(openInEditor), m_printerChooser(choosePrinter)
{
    createControls();
}

CSub_Log::~CSub_Log() = default;

void CSub_Log::createControls()
{
    setFont(framework::windowsFont(kTextFace, 12));
    for (int i = 0; i < 3; ++i) {
        // Only the first radio opens a group. The search button, which also has WS_GROUP, begins
        // the next one and so keeps the push buttons out of the radios' exclusive set.
        const DWORD style = controls::BS_AUTORADIOBUTTON | (i == 0 ? controls::WS_GROUP : 0);
        m_radios[i] = placeControl(kScanLogId + i, new controls::CxSkinBtn(style), kRadioPlaces[i]);
        m_radios[i]->setCursor(Qt::PointingHandCursor);
        m_radios[i]->SetSkin(kRadioFaces[i][0], kRadioFaces[i][1], kRadioFaces[i][0],
                             kRadioFaces[i][0], 0, 0, controls::CxSkinBtn::Stretch, 0, 0);
        // A copy for each turn, because the handler runs long after the loop variable is gone.
        const int log = i;
        onCommand(kScanLogId + i, [this, log] { SelectLog(log); });
    }
    // The labels belong to the dialog through their parent, which deletes them. No pointer is
    // kept, since nothing changes them later.
    for (const auto& [place, caption] :
         {std::pair{kStartLabelPlace, kStartLabel}, std::pair{kEndLabelPlace, kEndLabel}}) {
        auto* label = new QLabel(caption, this);
        label->setGeometry(place);
        label->setTextFormat(Qt::PlainText);
    }
    // Each tuple carries the address of a member pointer, so one loop body creates both pickers
    // and stores them in m_start and m_end.
    for (auto [id, place, picker] : {std::tuple{kStartDayId, kStartPlace, &m_start},
                                     std::tuple{kEndDayId, kEndPlace, &m_end}}) {
        *picker = placeControl(id, new QDateEdit, place);
        (*picker)->setCalendarPopup(true);
        (*picker)->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        (*picker)->setCursor(Qt::PointingHandCursor);
    }
    for (const ButtonPlace& b : kButtons) {
        auto* button = placeControl(
            b.id, new controls::CxSkinBtn(b.id == kSearchId ? controls::WS_GROUP : 0), b.place);
        button->setCursor(Qt::PointingHandCursor);
        button->SetSkin(b.normal, b.hover, b.hover, b.normal, 0, 0, controls::CxSkinBtn::Stretch, 0,
                        0);
    }
    onCommand(kSearchId, [this] { OnSearch(); });
    onCommand(kShowAllId, [this] { OnShowAll(); });
    onCommand(kExportId, [this] { OnExport(); });
    onCommand(kPrintId, [this] { OnPrint(); });
    onCommand(kDeleteId, [this] { OnDelete(); });

    m_list = placeControl(kListId, new controls::CxSkinListCtrl, kListPlace);
    m_list->setCursor(Qt::PointingHandCursor);
    m_list->SetBkColor(Qt::white);
    m_list->SetTextColor(Qt::black);
    m_list->setRootIsDecorated(false);
    // Several entries can be picked with Ctrl and Shift, and a click in any column selects the
    // whole entry. OnDelete takes its rows from this selection, not from check boxes.
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Lowered before the columns are added, as Qt would otherwise widen the 25 pixel column to the
    // header's own minimum.
    m_list->header()->setMinimumSectionSize(10);
    for (int c = 0; c < 5; ++c) {
        m_list->InsertColumn(c, kColumns[c], kColumnWidths[c]);
        m_list->setColumnWidth(c, kColumnWidths[c]);
    }
}

// Both pickers start on the current day, so a search without touching them covers today alone. The
// first listing comes from SelectLog and does not use the dates.
bool CSub_Log::OnInitDialog()
{
    const QDate today = QDate::currentDate();
    m_start->setDate(today);
    m_end->setDate(today);
    SelectLog(records::kLogScan);
    return CDialogBase::OnInitDialog();
}

// A number outside the three logs is ignored, with the radios and the list left as they are.
void CSub_Log::SelectLog(int log)
{
    if (log < records::kLogScan || log > records::kLogUtil)
        return;
    // Touches only radios whose state differs, which suits a click that has already switched them
    // as well as a call from code.
    for (int i = 0; i < 3; ++i)
        if (m_radios[i]->GetCheck() != (i == log ? 1 : 0))
            m_radios[i]->SetCheck(i == log ? 1 : 0);
    m_model.select(log);
    showRows();
}

// Lifts the limit of an earlier search for the chosen log; the pickers keep their dates.
void CSub_Log::OnShowAll()
{
    (void)m_model.showAll();
    showRows();
}

// Reads both pickers at the moment of the click; changing a date has no effect on the list before
// that. The result is taken from the model's rows by showRows, so the return value is dropped.
void CSub_Log::OnSearch()
{
    const QDate first = m_start->date();
    const QDate last = m_end->date();
    (void)m_model.search({first.year(), first.month(), first.day()},
                         {last.year(), last.month(), last.day()});
    showRows();
}

// Rebuilds every item, which also clears the selection; a second click on delete straight
// afterwards therefore finds nothing selected.
void CSub_Log::showRows()
{
    m_list->DeleteAllItems();
    const auto& rows = m_model.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int at = m_list->InsertItem(static_cast<int>(i), QString());
        const records::LogViewRow& row = rows[i];
        // Pointers avoid copying the texts. Their order must match kColumns from index 1 on:
        // texts[0], the level, goes to column 1 and texts[3], the contents, to column 4.
        const std::u16string* texts[] = {&row.level, &row.date, &row.name, &row.contents};
        for (int c = 0; c < 4; ++c)
            m_list->SetItemText(at, c + 1, QString::fromStdU16String(*texts[c]));
        // Only the contents get a tooltip, to show in full a text that its column may cut off.
        m_list->topLevelItem(at)->setToolTip(4, QString::fromStdU16String(row.contents));
    }
}

// Gathers all selected row numbers, in ascending order, before anything is deleted, and hands them
// over in one call. With rows 1 and 3 selected the model gets {1, 3}; deleting one by one would
// turn row 3 into row 2 after the first step.
void CSub_Log::OnDelete()
{
    std::vector<std::size_t> selected;
    for (int i = 0; i < m_list->GetItemCount(); ++i)
        if (m_list->topLevelItem(i)->isSelected())
            selected.push_back(static_cast<std::size_t>(i));
    // Without a selection the model is not called and the list keeps its items and scroll
    // position.
    if (selected.empty())
        return;
    (void)m_model.deleteRows(selected);
    showRows();
}

// Writes all rows in view, not just the selected ones, so a search beforehand limits what is
// exported.
void CSub_Log::OnExport()
{
    // The dialog opens in the program folder; an empty answer means cancelled and ends without a
    // message.
    const QString path = m_saveChooser(this, QString::fromStdString(paths::programFolder()));
    if (path.isEmpty())
        return;
    std::string error;
    if (!records::AppendLogExport(path.toStdString(), m_model.rows(), &error)) {
        // Nothing was written: an editor on the path would show nothing or an error of its own.
        msgbox::show(kExportFailed.arg(path, QString::fromStdString(error)).toStdU16String(),
                     kCaption, msgbox::MB_OK | msgbox::MB_ICONWARNING);
        return;
    }
    // Reached only once the rows are in the file, so the answer of the opener does not affect the
    // export.
    m_fileOpener(path);
}

// Turns the model's rows into an HTML table and lets QTextDocument lay it out and break it into
// pages. It shows no dialog or message itself, so it can be used with any prepared printer.
bool CSub_Log::printList(QPrinter& printer) const
{
    printer.setDocName(kPrintTitle);
    QString html = QStringLiteral("<h3>%1</h3><table border=\"1\" cellspacing=\"0\" "
                                  "cellpadding=\"3\" width=\"100%\"><tr>")
                       .arg(kPrintTitle.toHtmlEscaped());
    // Starts at 1 to leave out the untitled first column, which keeps the headings in line with
    // the four cells of each row.
    for (int c = 1; c < 5; ++c)
        html += QStringLiteral("<th>%1</th>").arg(kColumns[c].toHtmlEscaped());
    html += QStringLiteral("</tr>");
    for (const records::LogViewRow& row : m_model.rows()) {
        html += QStringLiteral("<tr>");
        // Log texts are escaped, as a < or & in them would be read as markup. Each cell also fills
        // a template of its own, so a %1 inside a log text is not taken for a placeholder.
        for (const std::u16string* text : {&row.level, &row.date, &row.name, &row.contents})
            html +=
                QStringLiteral("<td>%1</td>").arg(QString::fromStdU16String(*text).toHtmlEscaped());
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("</table>");
    QTextDocument document;
    document.setDefaultFont(framework::windowsFont(kTextFace, 12));
    document.setHtml(html);
    document.print(&printer);
    // QTextDocument::print returns nothing, so the state of the printer is the one sign of
    // failure.
    return printer.printerState() != QPrinter::Error;
}

// Cancelling the dialog ends quietly; a message appears only when printing was started and failed.
void CSub_Log::OnPrint()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(kPrintTitle);
    if (!m_printerChooser(this, printer))
        return;
    if (!printList(printer))
        msgbox::show(u"프린트 출력에 실패했습니다.", kCaption,
                     msgbox::MB_OK | msgbox::MB_ICONWARNING);
}

// True stops the message here, so the page keys go no further; all others take the base class's
// way.
bool CSub_Log::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
