/*
 * Joins two separate halves on one page: an idle watch driven by stored settings, and disk figures
 * read through a library whose functions are looked up by name at run time. OnInitDialog loads the
 * library first and then restores the watch, so a missing library leaves the watch half working.
 * Changes to the watch pass through setWatch, which stores them before startWatch reads them back,
 * so the running watch follows the stored settings and not the edit field. Drive figures go from
 * the library into m_records through readRecords and from there to the labels and the bar through
 * showDrive.
 */
#include "app/ui/tools/economy_page.h"

#include <cstring>

#include <QComboBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

#include "app/ui/shell/brevanthorix_app.h"
#include "common/message_box.h"
#include "controls/skin_button.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/debug.h"
#include "platform/idle.h"
#include "platform/text.h"
#include "tools/power/desktop_idle.h"

namespace qz::app {
namespace {

const QString kTextFace = QStringLiteral("굴림");

QLabel* text(QWidget* parent, const QString& content, int pixels = 12, bool bold = false)
{
    auto* line = new QLabel(content, parent);
    line->setFont(framework::windowsFont(kTextFace, pixels, bold));
    // Plain text keeps Qt from reading markup into strings set later, such as the reason shown by
    // showStatus.
    line->setTextFormat(Qt::PlainText);
    return line;
}

QString colourName(const power::TemperatureShow& show)
{
    // QColor::name gives the #rrggbb form that style sheets accept: 200, 0, 0 becomes #c80000.
    return QColor(show.red, show.green, show.blue).name();
}

void trace(const char* method, int step)
{
    // The page can exist without an application object, in which case the trace is dropped.
    if (auto* application = theApp())
        application->trace("CSub_Economy", method, step);
}

} // namespace

CSub_Economy::CSub_Economy(QWidget* parent, std::unique_ptr<power::IdleWatch> watch,
                           std::string library)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent),
      m_watch(watch ? std::move(watch) : std::make_unique<power::IdleWatch>()),
      m_libraryName(std::move(library))
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    placeControl(0, text(this, QStringLiteral("[절전 모드]"), 12, true), QRect(8, 6, 200, 14));
    placeControl(
        0, text(this, QStringLiteral("* 마우스/키보드의 입력이 일정시간 없으면 모니터를 끕니다.")),
        QRect(14, 24, 320, 14));
    m_minutes = new QLineEdit(this);
    // The validator still lets an unfinished entry such as an empty field stand while typing,
    // which is why setWatch parses the text again. The edit field is its parent and deletes it.
    m_minutes->setValidator(new QIntValidator(1, power::kMaxWaitMinutes, m_minutes));
    m_minutes->setCursor(Qt::PointingHandCursor);
    placeControl(kMinutesId, m_minutes, QRect(14, 44, 44, 20));
    // Both arrows sit in one plain widget, so enabling or disabling m_up->parentWidget() covers
    // the pair.
    auto* spinBox = new QWidget(this);
    m_up = new QToolButton(spinBox);
    m_up->setText(QStringLiteral("▲"));
    m_up->setGeometry(0, 0, 14, 10);
    m_down = new QToolButton(spinBox);
    m_down->setText(QStringLiteral("▼"));
    m_down->setGeometry(0, 10, 14, 10);
    spinBox->setCursor(Qt::PointingHandCursor);
    placeControl(kSpinId, spinBox, QRect(58, 44, 14, 20));
    placeControl(0, text(this, QStringLiteral("분간 입력이 없으면 절전모드를 실행합니다.")),
                 QRect(76, 47, 250, 14));
    m_enable = new controls::CxSkinButton(controls::BS_AUTOCHECKBOX, this);
    m_enable->SetSkin(7053, 7054, 0, 0, 0, 0, 0, 0, 0);
    m_enable->setCursor(Qt::PointingHandCursor);
    placeControl(kEnableId, m_enable, QRect(340, 20, 50, 50));
    m_status = text(this, {}, 11);
    m_status->setStyleSheet(QStringLiteral("color: #A00000;"));
    placeControl(kStatusId, m_status, QRect(14, 66, 390, 14));

    placeControl(0, text(this, QStringLiteral("[하드 디스크 온도]"), 12, true),
                 QRect(8, 84, 150, 14));
    m_drives = new QComboBox(this);
    m_drives->setCursor(Qt::PointingHandCursor);
    placeControl(kDrivesId, m_drives, QRect(14, 102, 190, 20));
    // The captions stand 25 pixels apart, from y = 128 for 70 to y = 228 for 30, alongside the 100
    // pixels of the bar. Moving one means moving the other.
    const char* scale[] = {"70℃ - ", "60℃ - ", "50℃ - ", "40℃ - ", "30℃ - "};
    for (int i = 0; i < 5; ++i)
        placeControl(0, text(this, QString::fromUtf8(scale[i]), 11),
                     QRect(14, 128 + i * 25, 45, 14));
    m_bar = new QProgressBar(this);
    m_bar->setOrientation(Qt::Vertical);
    // The captions span 30 to 70 degrees, so 40 steps make one step per degree, each 2.5 pixels
    // high.
    m_bar->setRange(0, 40);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    placeControl(kBarId, m_bar, QRect(58, 134, 16, 100));
    m_temperature = text(this, {}, 55, true);
    placeControl(kTemperatureId, m_temperature, QRect(84, 140, 130, 60));
    const struct
    {
        int id;
        const char* caption;
        QColor colour;
    } legend[] = {{1127, "- 안전", QColor(0, 200, 0)},
                  {1128, "- 높음", QColor(0, 0, 200)},
                  {1129, "- 위험", QColor(200, 0, 0)}};
    for (int i = 0; i < 3; ++i) {
        auto* square = new QLabel(this);
        square->setStyleSheet(QStringLiteral("background: %1;").arg(legend[i].colour.name()));
        placeControl(legend[i].id, square, QRect(90 + i * 40, 214, 8, 8));
        placeControl(0, text(this, QString::fromUtf8(legend[i].caption), 11),
                     QRect(100 + i * 40, 211, 32, 14));
    }

    placeControl(0, text(this, QStringLiteral("[HDD 누적 사용 시간]"), 12, true),
                 QRect(222, 84, 180, 14));
    placeControl(0, text(this, QStringLiteral("▶하드 디스크 누적 사용시간◀")),
                 QRect(228, 104, 180, 14));
    m_hours = text(this, {}, 35, true);
    m_hours->setStyleSheet(QStringLiteral("color: #0000C8;"));
    placeControl(kHoursId, m_hours, QRect(232, 124, 170, 44));
    placeControl(0, text(this, QStringLiteral("HDD 사용 시간?"), 12, true),
                 QRect(228, 176, 170, 14));
    placeControl(0, text(this, QStringLiteral("HDD 제품마다 차이가 있지만")),
                 QRect(228, 194, 170, 14));
    placeControl(0, text(this, QStringLiteral("수명이 약 25만 시간입니다. ")),
                 QRect(228, 210, 170, 14));

    // The clicked signal comes from a click and not from setChecked, so setWatch and OnInitDialog
    // can set the box without starting this handler again.
    connect(m_enable, &QAbstractButton::clicked, this, [this] { setWatch(m_enable->isChecked()); });
    // The signs follow spin, where a negative step raises the value: the upper arrow sends -1 and
    // the lower one 1.
    connect(m_up, &QToolButton::clicked, this, [this] { spin(-1); });
    connect(m_down, &QToolButton::clicked, this, [this] { spin(1); });
    // Since textEdited is not emitted for setText, the correction below does not call this handler
    // again. The text is replaced only when the filter changed it, because setText would otherwise
    // move the cursor to the end on every key.
    connect(m_minutes, &QLineEdit::textEdited, this, [this](const QString& typed) {
        const QString kept =
            QString::fromStdU16String(power::filterMinutesText(typed.toStdU16String()));
        if (kept != typed)
            m_minutes->setText(kept);
    });
    // The activated signal also comes when the user picks the current drive again, which makes
    // that a way to refresh the figures.
    connect(m_drives, &QComboBox::activated, this, [this](int index) { selectDrive(index); });
}

// The body runs before the members are destroyed, so m_uninit is called while m_library still
// holds the library. After a failed load m_uninit is null and the call is left out.
CSub_Economy::~CSub_Economy()
{
    if (m_library && m_uninit)
        m_uninit();
    m_watch->stop();
}

// Restores the stored state without going through setWatch, so a watch that was already on is
// started without writing its settings again.
bool CSub_Economy::OnInitDialog()
{
    trace("OnInitDialog()", 0);
    loadLibrary();
    trace("OnInitDialog()", 1);
    const power::PowerSettings settings = power::readPowerSettings();
    m_minutes->setText(QString::number(settings.waitMinutes));
    // With no stored switch, "off" is written so that later reads find a value. A stored value
    // other than exactly TRUE also leaves the watch off but is not rewritten.
    if (!settings.enable) {
        power::writeEnable(false);
    } else if (*settings.enable == u"TRUE") {
        m_enable->setChecked(true);
        startWatch();
        // The wait time is handed over when the watch starts, so it stays locked until the watch
        // is switched off.
        m_minutes->setEnabled(false);
        m_up->parentWidget()->setEnabled(false);
    }
    showStatus();
    trace("OnInitDialog()", 2);
    return CDialogBase::OnInitDialog();
}

// Loads all four functions or none: a missing library is only reported to the debug output, while
// a missing function also shows a message box. In both cases m_records stays empty and the drive
// list has no entries.
void CSub_Economy::loadLibrary()
{
    m_library = module::Module(m_libraryName);
    if (!m_library) {
        debug::output("CSub_Economy: the disk library is not there: " + m_library.error());
        return;
    }
    // Each entry pairs an exported name with the address of the member pointer that receives it,
    // so one loop can fill pointers of different types. The member types must match the signatures
    // in the library, as the casts remove any check.
    const struct
    {
        const char* name;
        void** target;
    } exports[] = {{"QzSysInfoInit", reinterpret_cast<void**>(&m_init)},
                   {"QzSysInfoUninit", reinterpret_cast<void**>(&m_uninit)},
                   {"QzSysInfoGetDriveNum", reinterpret_cast<void**>(&m_count)},
                   {"QzSysInfoGetInfo", reinterpret_cast<void**>(&m_info)}};
    for (const auto& entry : exports) {
        *entry.target = m_library.resolve(entry.name);
        if (!*entry.target) {
            // Pointers resolved in earlier passes would dangle once the library is closed, so all
            // four are cleared along with it.
            m_library.close();
            m_init = m_uninit = nullptr;
            m_count = nullptr;
            m_info = nullptr;
            const QString caption =
                theApp() ? theApp()->caption() : QStringLiteral("BrevanthorixFree");
            msgbox::show(u"로드 오류 - " + text::fromUtf8(entry.name), caption.toStdU16String(),
                         msgbox::MB_ICONWARNING);
            return;
        }
    }
    // Initialised before the count is asked for; the destructor makes the matching call.
    m_init();
    const int count = m_count();
    // The count comes from outside and is held between 0 and 64: -1 gives no records and 70 gives
    // 64.
    m_records.assign(static_cast<std::size_t>(count > 0 ? std::min(count, 64) : 0), {});
    readRecords();
    for (const power::QzDiskRecord& record : m_records)
        m_drives->addItem(QString::fromUtf8(record.model, static_cast<int>(text::boundedLength(
                                                              record.model, sizeof record.model))));
    if (!m_records.empty()) {
        // Selecting by code does not emit activated, so the figures are shown by a direct call.
        m_drives->setCurrentIndex(0);
        showDrive(0);
    }
}

// Refills every record in place. The number of records stays as loadLibrary set it, so positions
// keep matching the entries of m_drives.
void CSub_Economy::readRecords()
{
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        power::QzDiskRecord& record = m_records[i];
        if (!m_info || !m_info(static_cast<int>(i), &record)) {
            // A failed read may leave old or partial data. Zeroing clears the known flags too, and
            // showDrive then reports both figures as unknown rather than showing the -1 values.
            std::memset(&record, 0, sizeof record);
            record.hours = record.celsius = -1;
        }
        // The model field may come back full and without an end mark, so its last byte is forced
        // to zero.
        record.model[sizeof record.model - 1] = '\0';
    }
}

void CSub_Economy::selectDrive(int index)
{
    readRecords();
    showDrive(index);
}

// Expects records that are already read. An index outside m_records, including the -1 of an empty
// combo box, changes nothing.
void CSub_Economy::showDrive(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_records.size())
        return;
    const power::QzDiskRecord& record = m_records[static_cast<std::size_t>(index)];
    // Each figure has its own bit in known, so a drive can show its hours while its temperature is
    // unknown, or the reverse.
    const bool hasTemperature = record.known & power::kTemperatureKnown;
    const bool hasHours = record.known & power::kHoursKnown;
    // A figure no source gave is said as unknown, not shown as a number.
    m_temperature->setText(hasTemperature ? QStringLiteral("%1℃").arg(record.celsius)
                                          : QStringLiteral("정보 없음"));
    m_hours->setText(hasHours ? QString::number(record.hours) : QStringLiteral("정보 없음"));
    // The unknown text is longer than a number: a smaller face keeps it inside its place.
    m_temperature->setFont(framework::windowsFont(kTextFace, hasTemperature ? 55 : 24, true));
    m_hours->setFont(framework::windowsFont(kTextFace, hasHours ? 35 : 24, true));
    // An unknown temperature is passed as 0, so the colour and the bar are still set and do not
    // keep those of the previously shown drive.
    const power::TemperatureShow show = power::temperatureShow(hasTemperature ? record.celsius : 0);
    m_temperature->setStyleSheet(QStringLiteral("color: %1;").arg(colourName(show)));
    m_bar->setStyleSheet(
        QStringLiteral("QProgressBar::chunk { background: %1; }").arg(colourName(show)));
    m_bar->setValue(show.bar);
}

// Changes only the text; nothing is stored until setWatch. With 5 in the field, -1 gives 6 and 1
// gives 4, while 1 stays at 1. An empty field reads as 0, so a step up gives 1, and the upper
// limit is kMaxWaitMinutes.
void CSub_Economy::spin(int step)
{
    int minutes = m_minutes->text().toInt();
    if (step < 0)
        ++minutes;
    else if (minutes > 1)
        --minutes;
    m_minutes->setText(QString::number(std::min(minutes, power::kMaxWaitMinutes)));
}

// Serves the check box as well as direct callers. The minutes are parsed before anything is
// written, so a refused value leaves the stored settings untouched.
void CSub_Economy::setWatch(bool on)
{
    if (on) {
        const auto minutes = power::parseMinutes(m_minutes->text().toStdU16String());
        if (!minutes) {
            // Refused: the previous value stays, the watch stays off.
            m_enable->setChecked(false);
            m_minutes->setText(QString::number(power::readPowerSettings().waitMinutes));
            return;
        }
        // Both values must be stored before startWatch, which takes its parameters from the
        // settings and would otherwise run with the old wait time.
        power::writeEnable(true);
        power::writeWaitTime(*minutes);
        startWatch();
        m_minutes->setEnabled(false);
        m_up->parentWidget()->setEnabled(false);
    } else {
        power::writeEnable(false);
        m_watch->stop();
        m_minutes->setEnabled(true);
        m_up->parentWidget()->setEnabled(true);
    }
    // A click has already set the box, but a direct call has not.
    m_enable->setChecked(on);
    showStatus();
}

bool CSub_Economy::watchOn() const
{
    return m_watch->running();
}

// Reads the settings again and shows the stored wait time, so the field and the running watch
// agree even if the typed text was written differently.
void CSub_Economy::startWatch()
{
    const power::PowerSettings settings = power::readPowerSettings();
    m_parameters = {settings.startHour, settings.endHour, settings.waitMinutes};
    m_minutes->setText(QString::number(settings.waitMinutes));
    m_watch->start(m_parameters);
}

void CSub_Economy::showStatus()
{
    // Whether this session can tell the idle time and turn the monitor off; the rest of the page
    // works either way.
    if (!m_statusKnown) {
        // Availability is asked once per page and the answer kept, so later calls from setWatch do
        // not create another monitor.
        m_statusKnown = true;
        const std::string reason = power::makeDesktopIdleMonitor()->unavailableReason();
        m_status->setText(reason.empty() ? QString()
                                         : QStringLiteral("절전 모드를 사용할 수 없습니다: ") +
                                               QString::fromStdString(reason));
    }
}

QString CSub_Economy::statusText() const
{
    return m_status->text();
}

bool CSub_Economy::PreTranslateMessage(const MSG& message)
{
    // Returning true ends the handling here, so the base dialog does not act on these keys.
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
