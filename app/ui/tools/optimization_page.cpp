#include "app/ui/tools/optimization_page.h"

#include <QCheckBox>
#include <QPainter>

#include "controls/skin_button.h"
#include "controls/skin_progress.h"
#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"
#include "platform/text.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

using tools::privacy::ItemReport;
using tools::privacy::kItems;

// Places of the thirteen boxes, in the run order of kItems.
constexpr QRect kItemPlaces[tools::privacy::kItemCount] = {
    {15, 67, 155, 16},  {170, 67, 110, 16},  {311, 67, 90, 16},  {15, 87, 155, 16},
    {170, 87, 155, 16}, {15, 132, 155, 16},  {170, 132, 90, 16}, {311, 132, 90, 16},
    {15, 152, 155, 16}, {170, 152, 180, 16}, {15, 199, 155, 16}, {170, 199, 110, 16},
    {311, 199, 90, 16},
};

constexpr QRect kProgressPlace(5, 17, 400, 13);
constexpr QRect kStatusPlace(75, 0, 325, 12);
constexpr QRect kPreviewPlace(5, 33, 400, 28);
constexpr QRect kSelectAllPlace(115, 230, 80, 26);
constexpr QRect kStartPlace(215, 230, 80, 26);
constexpr int kButtonNormal = 7024;
constexpr int kButtonHover = 7023;

const QString kSelectAllText = QStringLiteral("모두 선택");
const QString kStartText = QStringLiteral("최적화 시작");
const QString kBrowserDoneText = QStringLiteral("Internet Explorer 임시파일 정리 완료");
const QString kSystemDoneText = QStringLiteral("windows 임시파일 정리 완료");
const QString kOptimizingText = QStringLiteral("Windows 최적화 중입니다.");
const QString kFinishedText = QStringLiteral("최적화 완료 했습니다.");
const QString kPageFace = QStringLiteral("휴먼편지체");
const QString kTextFace = QStringLiteral("굴림");

QString q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

QString sizeText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 바이트").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

} // namespace

CSub_Optimization::CSub_Optimization(QWidget* parent)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent)
{
    createControls();
}

void CSub_Optimization::createControls()
{
    const QFont pageFont = framework::windowsFont(kPageFace, 16);
    setFont(framework::windowsFont(kTextFace, 12));
    for (int i = 0; i < tools::privacy::kItemCount; ++i) {
        auto* box = placeControl(kItems[i].id, new QCheckBox(q(kItems[i].caption)), kItemPlaces[i]);
        box->setFont(pageFont);
        box->setCursor(Qt::PointingHandCursor);
        const int id = kItems[i].id;
        onCommand(id, [this, id] { updatePreview(id); });
    }
    m_progress = placeControl(kProgressId, new controls::CxSkinProgressCtrl, kProgressPlace);
    m_status = placeControl(kStatusId, new controls::CxSkinStatic, kStatusPlace);
    m_preview = placeControl(kPreviewId, new controls::CxSkinStatic, kPreviewPlace);
    m_preview->setWordWrap(true);
    m_preview->setFont(framework::windowsFont(kTextFace, 11));
    m_preview->SetTextColor(QColor(0x40, 0x50, 0x68));
    const struct
    {
        int id;
        const QString& caption;
        QRect place;
    } buttons[] = {{kSelectAllId, kSelectAllText, kSelectAllPlace},
                   {kStartId, kStartText, kStartPlace}};
    for (const auto& button : buttons) {
        auto* control = placeControl(button.id, new controls::CxSkinBtn, button.place);
        control->setText(button.caption);
        control->setCursor(Qt::PointingHandCursor);
    }
    onCommand(kSelectAllId, [this] { OnSelectAll(); });
    onCommand(kStartId, [this] { OnStart(); });
    onTimer(kProgressTimer, [this] { OnTimer(); });
}

bool CSub_Optimization::OnInitDialog()
{
    for (const int id : {kSelectAllId, kStartId})
        dlgItem<controls::CxSkinBtn>(id)->SetSkin(kButtonNormal, kButtonNormal, kButtonHover,
                                                  kButtonNormal, 0, 0, controls::CxSkinBtn::Stretch,
                                                  0, 0);
    m_progress->SetRange(0, 100);
    m_progress->SetStep(1);
    m_progress->SetPos(100); // a full bar until the first run
    m_target = 0;
    m_position = 0;
    return CDialogBase::OnInitDialog();
}

void CSub_Optimization::setPlaces(tools::privacy::Places places)
{
    m_places = std::move(places);
    m_previews.clear();
}

const tools::privacy::Places& CSub_Optimization::places()
{
    if (!m_places)
        m_places = tools::privacy::Places::forCurrentUser();
    return *m_places;
}

QCheckBox* CSub_Optimization::itemBox(int id) const
{
    return dlgItem<QCheckBox>(id);
}

void CSub_Optimization::setStatus(const QString& text)
{
    SetDlgItemText(kStatusId, text);
    m_status->setToolTip(text);
}

void CSub_Optimization::showSummary(const QString& head,
                                    const std::map<int, tools::privacy::ItemReport>& reports)
{
    std::uint64_t count = 0, bytes = 0;
    QStringList lines;
    QStringList notes;
    for (const auto& [id, report] : reports) {
        count += report.tally.count;
        bytes += report.tally.bytes;
        lines << q(tools::privacy::previewText(report));
        if (!report.notes.empty())
            notes << q(tools::privacy::notesText(report));
        else if (report.nothingKept)
            notes << q(tools::privacy::previewText(report));
    }
    QString text =
        reports.empty()
            ? QString()
            : QStringLiteral("%1: %2개 항목, %3").arg(head).arg(count).arg(sizeText(bytes));
    if (!notes.isEmpty())
        text += QStringLiteral(" · ") + notes.join(QStringLiteral("; "));
    m_preview->setText(text);
    m_preview->setToolTip(lines.join(QLatin1Char('\n')));
}

void CSub_Optimization::updatePreview(int changedId)
{
    if (m_busy)
        return;
    QCheckBox* box = itemBox(changedId);
    if (box && box->isChecked())
        m_previews[changedId] =
            tools::privacy::runItem(changedId, places(), tools::privacy::Mode::Preview);
    else
        m_previews.erase(changedId);
    showSummary(QStringLiteral("지울 항목"), m_previews);
}

void CSub_Optimization::OnSelectAll()
{
    for (const auto& item : kItems) {
        QCheckBox* box = itemBox(item.id);
        if (box->isChecked())
            continue;
        box->setChecked(true);
        updatePreview(item.id);
    }
}

void CSub_Optimization::OnStart()
{
    if (m_busy)
        return;
    m_progress->SetRange(0, 100);
    m_progress->SetStep(1);
    m_progress->SetPos(1);
    m_target = 0;
    m_position = 0;
    m_busy = true;
    SetTimer(kProgressTimer, kRunPeriodMs);
    setStatus(QString());
    m_lastRun.clear();
    const tools::privacy::Places& where = places();
    const std::function<void()> pump = [] { PumpMessages(); };
    for (const auto& item : kItems) {
        m_target = item.target;
        if (item.id != 1052 && item.id != 1057 && item.id != 1062)
            PumpMessages();
        QCheckBox* box = itemBox(item.id);
        if (box && box->isChecked()) {
            const QString status = q(item.status);
            setStatus(status);
            ItemReport report =
                tools::privacy::runItem(item.id, where, tools::privacy::Mode::Clean, pump);
            records::WriteLog({records::kLogUtil, 2, tools::privacy::kLogName,
                               tools::privacy::logContents(report)});
            if (!report.notes.empty())
                setStatus(status + QLatin1Char(' ') + q(tools::privacy::notesText(report)));
            else if (report.nothingKept)
                setStatus(status + QLatin1Char(' ') + q(tools::privacy::previewText(report)));
            m_lastRun[item.id] = std::move(report);
        }
        if (item.id == 1056) {
            PumpMessages();
            setStatus(kBrowserDoneText);
        } else if (item.id == 1061) {
            PumpMessages();
            setStatus(kSystemDoneText);
        }
    }
    PumpMessages();
    setStatus(kOptimizingText);
    SetTimer(kProgressTimer, kFinishPeriodMs);
    m_previews.clear();
    showSummary(QStringLiteral("지운 항목"), m_lastRun);
}

void CSub_Optimization::OnTimer()
{
    if (m_position <= m_target) {
        ++m_position;
        m_progress->SetPos(m_position > 100 ? 100 : m_position);
    }
    if (m_position >= kFinalPosition) {
        setStatus(kFinishedText);
        if (QWidget* start = GetDlgItem(kStartId))
            start->setEnabled(true);
        if (QWidget* all = GetDlgItem(kSelectAllId))
            all->setEnabled(true);
        m_busy = false;
        KillTimer(kProgressTimer);
    }
}

bool CSub_Optimization::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

void CSub_Optimization::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, framework::loadBitmap(kBackgroundBitmap, size()));
}

} // namespace qz::app
