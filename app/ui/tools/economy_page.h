#pragma once
// CSub_Economy: the power-saving page (dialog 136, page 2 of the page host): the idle watch that
// turns the monitor off and the drives' temperature and running hours from QzFSysInfo.so.

#include <memory>
#include <vector>

#include "framework/dialog.h"
#include "platform/module.h"
#include "tools/power/disk_info.h"
#include "tools/power/power_saving.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

namespace qz::controls {
class CxSkinButton;
}

namespace qz::app {

class CSub_Economy : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 136;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kEnableId = 1072;
    static constexpr int kMinutesId = 1070;
    static constexpr int kSpinId = 1126;
    static constexpr int kDrivesId = 1113;
    static constexpr int kBarId = 1065;
    static constexpr int kTemperatureId = 1114;
    static constexpr int kHoursId = 1115;
    static constexpr int kStatusId = 1200; // the availability of the idle watch here

    // library: the disk library's name; watch: the idle watch (tests give a fake clock and idle
    // source).
    explicit CSub_Economy(QWidget* parent = nullptr,
                          std::unique_ptr<power::IdleWatch> watch = nullptr,
                          std::string library = "QzFSysInfo.dll");
    ~CSub_Economy() override;

    // The watch switch as the check box does it.
    void setWatch(bool on);
    bool watchOn() const;
    // The spin control: a negative step adds a minute, a positive one takes one away (above 1).
    void spin(int step);
    // Shows the figures of drive index (after reading every record again).
    void selectDrive(int index);
    const std::vector<power::QzDiskRecord>& records() const { return m_records; }
    power::IdleWatch& watch() { return *m_watch; }
    QString statusText() const;

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    void loadLibrary();
    void readRecords();
    void showDrive(int index);
    void startWatch();
    void showStatus();

    std::unique_ptr<power::IdleWatch> m_watch;
    std::string m_libraryName;
    module::Module m_library;
    int (*m_init)() = nullptr;
    int (*m_uninit)() = nullptr;
    int (*m_count)() = nullptr;
    int (*m_info)(int, void*) = nullptr;
    std::vector<power::QzDiskRecord> m_records;
    power::WatchParameters m_parameters;

    controls::CxSkinButton* m_enable = nullptr;
    QLineEdit* m_minutes = nullptr;
    QToolButton* m_up = nullptr;
    QToolButton* m_down = nullptr;
    QComboBox* m_drives = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_temperature = nullptr;
    QLabel* m_hours = nullptr;
    QLabel* m_status = nullptr;
    bool m_statusKnown = false;
};

} // namespace qz::app
