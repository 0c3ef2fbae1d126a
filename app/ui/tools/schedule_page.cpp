#include "app/ui/tools/schedule_page.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QTreeWidget>

#include "app/game_mode.h"
#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/page_host.h"
#include "app/ui/scan/scan_targets_page.h"
#include "common/message_box.h"
#include "controls/skin_button.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/debug.h"
#include "platform/text.h"
#include "records/write_log.h"
#include "scan/mount_table.h"

namespace qz::app {
namespace {

const QString kTextFace = QStringLiteral("굴림");
const QString kNamePlaceholder = QStringLiteral("이름을 설정해 주세요");
const QString kBasicScan = QStringLiteral("기본 검사");

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

QFont pageFont()
{
    return framework::windowsFont(kTextFace, 12, false);
}

} // namespace

// --- the target popup ---

CScheduleTargetPopup::CScheduleTargetPopup(QWidget* parent)
    : CDialogBase(kTemplateId, 260, 300, parent)
{
    SetWindowText(QStringLiteral("대상 설정"));
    m_tree = new CVornTreeCtrl(this);
    placeControl(1013, m_tree, QRect(4, 4, 252, 256));
    scan::SystemMountTable table;
    const auto mounts = table.mounts();
    m_tree->setHiddenFolders(scan::virtualMountPoints(mounts));
    auto* computer = m_tree->insertLine(QStringLiteral("컴퓨터"), CVornTreeCtrl::kComputerImage,
                                        nullptr, CVornTreeCtrl::LineKind::ComputerRoot);
    for (const scan::Drive& drive : table.drives())
        m_tree->insertLine(Q(drive.caption()), CVornTreeCtrl::kDriveImage, computer,
                           CVornTreeCtrl::LineKind::Drive, drive.mountPoint);
    m_tree->Expand(computer);
    auto* ok = new QPushButton(QStringLiteral("확인"), this);
    placeControl(IDOK, ok, QRect(96, 268, 70, 24));
    auto* cancel = new QPushButton(QStringLiteral("취소"), this);
    placeControl(IDCANCEL, cancel, QRect(176, 268, 70, 24));
    connect(ok, &QPushButton::clicked, this, [this] { EndDialog(IDOK); });
    connect(cancel, &QPushButton::clicked, this, [this] { EndDialog(IDCANCEL); });
}

std::u16string CScheduleTargetPopup::targetList() const
{
    std::u16string list;
    const auto checked = [this](const CVornTreeCtrl::Item* item) {
        const int state = m_tree->GetItemState(item);
        return state == CVornTreeCtrl::kPartial || state == CVornTreeCtrl::kChecked;
    };
    const std::function<void(const CVornTreeCtrl::Item*)> append =
        [&](const CVornTreeCtrl::Item* line) {
            if (line->childCount() == 0) {
                const std::u16string path = text::fromUtf8(CVornTreeCtrl::pathOf(line));
                // The list is "," separated: a path holding one cannot be named in it.
                if (!path.empty() && path.find(u',') == std::u16string::npos)
                    list += path + u",";
                return;
            }
            for (int i = 0; i < line->childCount(); ++i)
                if (checked(line->child(i)))
                    append(line->child(i));
        };
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        const CVornTreeCtrl::Item* root = m_tree->topLevelItem(i);
        if (!checked(root))
            continue;
        for (int d = 0; d < root->childCount(); ++d)
            if (checked(root->child(d)))
                append(root->child(d));
    }
    return list;
}

// --- the actions of the scheduled entries ---

class CSub_Schedule::Actions : public scheduler::ScheduleActions
{
public:
    explicit Actions(CSub_Schedule& page) : m_page(page) {}

    bool scanRunning() override
    {
        MainWindowServices* services = m_page.shell();
        return services && services->isScanRunning();
    }
    bool gameRunning(std::u16string& name) override
    {
        name.clear();
        if (m_page.m_system.gameRunning)
            return m_page.m_system.gameRunning(name);
        if (!m_games)
            m_games = std::make_unique<gamemode::GameModeCheck>(gamemode::loadGameList(),
                                                                gamemode::Sources{});
        return m_games->IsGameRunning(name);
    }
    void writeLog(const records::LogRecord& record) override { records::WriteLog(record); }
    void balloon(const std::u16string& text, const std::u16string& title) override
    {
        if (MainWindowServices* services = m_page.shell())
            services->showBalloon(Q(text), Q(title));
    }
    void startScan(const std::u16string& target) override { m_page.handScanOver(target); }
    bool openPath(const std::u16string& path) override
    {
        if (m_page.m_system.openPath)
            return m_page.m_system.openPath(path);
        std::string error;
        const bool ok = scheduler::openWithShell(text::toUtf8(path), &error);
        if (!ok)
            debug::output("CSub_Schedule: " + error);
        return ok;
    }
    bool powerOff(std::string& reason) override
    {
        if (!m_page.m_system.powerOff)
            m_page.m_system.powerOff = scheduler::makeLogindPowerOff();
        return m_page.m_system.powerOff->powerOff(reason);
    }

private:
    CSub_Schedule& m_page;
    std::unique_ptr<gamemode::GameModeCheck> m_games;
};

// --- the page ---

CSub_Schedule::CSub_Schedule(QWidget* parent, MainWindowServices* shell, System system)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_shell(shell),
      m_system(std::move(system)), m_actions(std::make_unique<Actions>(*this)),
      m_checker(std::make_unique<scheduler::ScheduleChecker>(*m_actions))
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);
    setFont(pageFont());

    const auto frame = [this](const char* title, const QRect& place) {
        auto* box = new QGroupBox(QString::fromUtf8(title), this);
        placeControl(0, box, place);
        box->lower();
    };
    frame("예약 설정 이름", QRect(2, 0, 132, 42));
    frame("실행 형태", QRect(136, 0, 272, 42));
    frame("주기 설정", QRect(2, 42, 200, 42));
    frame("시간 설정", QRect(204, 42, 204, 42));
    frame("대상 설정", QRect(2, 84, 406, 34));

    m_name = new QLineEdit(kNamePlaceholder, this);
    m_name->setMaxLength(30);
    m_name->installEventFilter(this);
    m_name->setCursor(Qt::PointingHandCursor);
    placeControl(kNameId, m_name, QRect(8, 16, 120, 20));

    m_kinds = new QButtonGroup(this);
    const struct
    {
        int id;
        const char* caption;
        QRect place;
    } kinds[] = {{kScanId, "예약 검사", QRect(142, 16, 84, 20)},
                 {kProgramId, "프로그램 실행", QRect(226, 16, 96, 20)},
                 {kShutdownId, "시스템 종료", QRect(322, 16, 84, 20)}},
      periods[] = {{kOnceId, "1회", QRect(8, 58, 44, 20)},
                   {kDailyId, "매일", QRect(54, 58, 48, 20)},
                   {kWeeklyId, "매주", QRect(102, 58, 48, 20)},
                   {kMonthlyId, "매달", QRect(150, 58, 48, 20)}};
    for (const auto& kind : kinds) {
        auto* radio = new QRadioButton(QString::fromUtf8(kind.caption), this);
        radio->setCursor(Qt::PointingHandCursor);
        m_kinds->addButton(radio, kind.id);
        placeControl(kind.id, radio, kind.place);
    }
    m_periods = new QButtonGroup(this);
    for (const auto& period : periods) {
        auto* radio = new QRadioButton(QString::fromUtf8(period.caption), this);
        radio->setCursor(Qt::PointingHandCursor);
        m_periods->addButton(radio, period.id);
        placeControl(period.id, radio, period.place);
    }
    m_date = new QDateEdit(this);
    m_date->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
    m_date->setCalendarPopup(true);
    m_date->setCursor(Qt::PointingHandCursor);
    placeControl(kDateId, m_date, QRect(210, 58, 96, 20));
    m_days = new QComboBox(this);
    m_days->setCursor(Qt::PointingHandCursor);
    placeControl(kDayListId, m_days, QRect(210, 58, 96, 20));
    m_time = new QTimeEdit(this);
    m_time->setDisplayFormat(QStringLiteral("HH:mm"));
    m_time->setCursor(Qt::PointingHandCursor);
    placeControl(kTimeId, m_time, QRect(310, 58, 92, 20));

    m_label = new QLabel(kBasicScan, this);
    m_label->setTextFormat(Qt::PlainText);
    placeControl(kTargetLabelId, m_label, QRect(8, 98, 250, 16));
    m_targetButton = new controls::CxSkinButton(controls::BS_PUSHBUTTON, this);
    m_targetButton->SetSkin(7025, 7025, 7032, 0, 0, 0, 0, 0, 0);
    m_targetButton->setCursor(Qt::PointingHandCursor);
    placeControl(kTargetButtonId, m_targetButton, QRect(262, 94, 40, 20));
    auto* add = new controls::CxSkinButton(controls::BS_PUSHBUTTON, this);
    add->SetSkin(5024, 5024, 5042, 0, 0, 0, 0, 0, 0);
    add->setCursor(Qt::PointingHandCursor);
    placeControl(kAddId, add, QRect(310, 94, 46, 20));
    auto* remove = new controls::CxSkinButton(controls::BS_PUSHBUTTON, this);
    remove->SetSkin(5030, 5030, 5029, 0, 0, 0, 0, 0, 0);
    remove->setCursor(Qt::PointingHandCursor);
    placeControl(kDeleteId, remove, QRect(358, 94, 46, 20));

    m_view = new QTreeWidget(this);
    m_view->setRootIsDecorated(false);
    m_view->setColumnCount(7);
    m_view->setHeaderLabels({QString(), QStringLiteral("이 름"), QStringLiteral("행 동"),
                             QStringLiteral("주 기"), QStringLiteral("시간 설정"),
                             QStringLiteral("대 상"), QStringLiteral("적용 시간")});
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setStyleSheet(QStringLiteral("QTreeWidget { background: white; color: black; }"));
    m_view->setCursor(Qt::PointingHandCursor);
    placeControl(kListId, m_view, QRect(2, 120, 406, 138));
    const int widths[] = {25, 60, 36, 94, 60, 406 - 270, 124};
    for (int column = 0; column < 7; ++column)
        m_view->setColumnWidth(column, widths[column]);
    m_view->headerItem()->setTextAlignment(0, Qt::AlignCenter);

    connect(m_kinds, &QButtonGroup::idClicked, this, [this](int id) { kindChosen(id); });
    connect(m_periods, &QButtonGroup::idClicked, this, [this](int id) { periodChosen(id); });
    connect(m_targetButton, &QAbstractButton::clicked, this, [this] { chooseTarget(); });
    connect(add, &QAbstractButton::clicked, this, [this] { addSchedule(); });
    connect(remove, &QAbstractButton::clicked, this, [this] { deleteSchedules(); });
    onTimer(kCheckTimer, [this] { checkSchedules(); });
}

CSub_Schedule::~CSub_Schedule() = default;

bool CSub_Schedule::OnInitDialog()
{
    m_kinds->button(kScanId)->setChecked(true);
    m_periods->button(kOnceId)->setChecked(true);
    m_date->show();
    m_days->hide();
    m_name->setText(kNamePlaceholder);
    m_label->setText(kBasicScan);
    m_date->setDate(QDate::currentDate());
    m_time->setTime(QTime::currentTime());
    loadList();
    rebuildMemoryList();
    SetTimer(kCheckTimer, scheduler::kCheckPeriodMs);
    return CDialogBase::OnInitDialog();
}

bool CSub_Schedule::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_name && event->type() == QEvent::FocusIn && m_name->text() == kNamePlaceholder)
        m_name->clear();
    return CDialogBase::eventFilter(watched, event);
}

MainWindowServices* CSub_Schedule::shell() const
{
    return m_shell ? m_shell : mainWindow();
}

void CSub_Schedule::clearTarget()
{
    m_label->clear();
    m_target.clear();
}

void CSub_Schedule::kindChosen(int id)
{
    const bool needsTarget = id != kShutdownId;
    m_targetButton->setEnabled(needsTarget);
    m_targetButton->setVisible(needsTarget);
    clearTarget();
}

void CSub_Schedule::periodChosen(int id)
{
    const QDate today = QDate::currentDate();
    m_date->setVisible(id == kOnceId);
    m_days->setVisible(id == kWeeklyId || id == kMonthlyId);
    if (id == kWeeklyId) {
        m_days->clear();
        for (const char16_t* name : scheduler::kWeekdayNames)
            m_days->addItem(QString::fromUtf16(name));
        m_days->setCurrentText(Q(scheduler::dayName(today.year(), today.month(), today.day())));
    } else if (id == kMonthlyId) {
        m_days->clear();
        for (int day = 1; day <= 31; ++day)
            m_days->addItem(QString::asprintf("%02d", day));
        m_days->setCurrentIndex(today.day() - 1);
    }
    clearTarget();
}

void CSub_Schedule::chooseTarget()
{
    clearTarget();
    const int kind = m_kinds->checkedId();
    if (kind == kScanId) {
        std::optional<std::u16string> chosen;
        if (m_system.chooseFolders) {
            chosen = m_system.chooseFolders();
        } else {
            CScheduleTargetPopup popup(this);
            if (popup.DoModal(this) == IDOK)
                chosen = popup.targetList();
        }
        if (chosen) {
            m_target = *chosen;
            m_label->setText(m_target.empty() ? kBasicScan
                                              : QStringLiteral("기본 검사 + ") + Q(m_target));
        }
    } else if (kind == kProgramId) {
        std::optional<std::u16string> chosen;
        if (m_system.chooseProgram) {
            chosen = m_system.chooseProgram();
        } else if (const QString file = QFileDialog::getOpenFileName(this); !file.isEmpty()) {
            chosen = file.toStdU16String();
        }
        if (chosen) {
            m_target = *chosen;
            m_label->setText(Q(m_target));
        }
    }
}

void CSub_Schedule::addSchedule()
{
    scheduler::AddRequest request;
    request.name = m_name->text().toStdU16String();
    request.label =
        m_label->text().isEmpty() ? kBasicScan.toStdU16String() : m_label->text().toStdU16String();
    const QDate date = m_date->date();
    request.year = date.year();
    request.month = date.month();
    request.day = date.day();
    request.hour = m_time->time().hour();
    request.minute = m_time->time().minute();
    const int period = m_periods->checkedId();
    request.period = period == kDailyId     ? scheduler::PeriodDaily
                     : period == kWeeklyId  ? scheduler::PeriodWeekly
                     : period == kMonthlyId ? scheduler::PeriodMonthly
                                            : scheduler::PeriodOnce;
    request.dropDown = m_days->currentText().toStdU16String();
    const int kind = m_kinds->checkedId();
    request.kind = kind == kProgramId    ? scheduler::KindProgram
                   : kind == kShutdownId ? scheduler::KindShutdown
                                         : scheduler::KindScan;
    request.target = m_target;
    const records::LocalTime now = records::currentLocalTime();
    scheduler::ScheduleStore store(m_system.scheduleFile);
    // The row is shown only once it is stored: a row the file does not have would act never.
    if (const scheduler::StoreResult result = store.add(scheduler::rowOfRequest(request, now));
        !result.ok) {
        debug::output("CSub_Schedule: " + result.message);
        msgbox::show(u"예약을 저장하지 못했습니다.\n" + text::fromUtf8(result.message),
                     u"예약 작업", msgbox::MB_ICONWARNING);
        return;
    }
    appendRow(scheduler::addedListRow(request, now), true);
    rebuildMemoryList();
}

void CSub_Schedule::deleteSchedules()
{
    std::vector<std::u16string> applyTimes;
    std::vector<QTreeWidgetItem*> rows;
    for (int i = m_view->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = m_view->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked) {
            applyTimes.push_back(row->text(6).toStdU16String());
            rows.push_back(row);
        }
    }
    scheduler::ScheduleStore store(m_system.scheduleFile);
    if (const scheduler::StoreResult result = store.remove(applyTimes); !result.ok) {
        debug::output("CSub_Schedule: " + result.message);
        msgbox::show(u"예약을 삭제하지 못했습니다.\n" + text::fromUtf8(result.message),
                     u"예약 작업", msgbox::MB_ICONWARNING);
    } else {
        for (QTreeWidgetItem* row : rows)
            delete row;
    }
    rebuildMemoryList();
}

void CSub_Schedule::appendRow(const scheduler::ListRow& row, bool atTop)
{
    auto* item =
        new QTreeWidgetItem(QStringList{QString(), Q(row.name), Q(row.action), Q(row.period),
                                        Q(row.time), Q(row.target), Q(row.applyTime)});
    item->setCheckState(0, Qt::Checked);
    if (atTop)
        m_view->insertTopLevelItem(0, item);
    else
        m_view->addTopLevelItem(item);
}

void CSub_Schedule::loadList()
{
    m_view->clear();
    scheduler::ScheduleStore store(m_system.scheduleFile);
    std::string error;
    const auto rows = store.loadList(&error);
    if (!rows) {
        debug::output("CSub_Schedule: the schedules cannot be read: " + error);
        return;
    }
    for (const scheduler::ListRow& row : *rows)
        appendRow(row, false);
}

void CSub_Schedule::rebuildMemoryList()
{
    scheduler::ScheduleStore store(m_system.scheduleFile);
    std::string error;
    m_list = store.memoryList(&error);
    if (!error.empty())
        debug::output("CSub_Schedule: " + error);
}

void CSub_Schedule::checkSchedules()
{
    (void)m_checker->tick(m_list, records::currentLocalTime());
}

void CSub_Schedule::handScanOver(const std::u16string& target)
{
    MainWindowServices* services = shell();
    ScanPageOperations* scan = services ? services->scanPage() : nullptr;
    if (!scan) {
        debug::output("CSub_Schedule: the scheduled scan finds no scan page");
        return;
    }
    scan->setTargetList(target);
    scan->setScanRunning(true);
    scan->setMalwareAreas(true, true, true);
    scan->setScheduled(true);
    scan->setFileTargets(target.size() >= 2);
    if (auto* host = qobject_cast<CBrevanthorixFreeSubDlg*>(parentWidget()))
        host->SelectPage(kPageScan);
    services->showMainPage(MainWindowServices::kPageHost);
    const QPointer<CSub_Schedule> alive(this);
    PumpMessages();
    if (!alive || services->scanPage() != scan)
        return;
    // As the automatic scan: a scan whose engines cannot be bound must not stay "running".
    if (!scan->InitEngines()) {
        scan->setScanRunning(false);
        return;
    }
    scan->RunScan();
}

bool CSub_Schedule::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
