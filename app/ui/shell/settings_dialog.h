#pragma once
// The settings dialog CQzFree_Setting (template 177, 520 x 470): every option of the front end
// over app/settings_form.h; OK writes them back and switches real-time protection through the
// main window's switch, Cancel writes nothing.

#include <functional>
#include <map>

#include <QPixmap>

#include "app/settings_form.h"
#include "framework/dialog.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QPaintEvent;

namespace qz::app {

class CQzFree_Setting : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 177;
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 470;
    static constexpr int kBackgroundBitmap = 192;
    static constexpr int kGameListId = 1121;
    static constexpr int kDelayListId = 1112;
    static constexpr int kRealTimeId = 1058;

    // What the dialog asks of the main window.
    struct Hooks
    {
        std::function<bool()> realTimeOn;         // the home page's real-time box
        std::function<void(bool on)> setRealTime; // the main window's switch
        std::function<void()> refreshScanTargets; // the scan-target page reads its options
        std::function<void(QWidget* owner)> openGameList;
    };

    explicit CQzFree_Setting(Hooks hooks, QWidget* parent = nullptr);
    ~CQzFree_Setting() override;

    // The form as the controls show it now.
    settings::SettingsForm form() const;
    // A control by id: radios and check boxes.
    QAbstractButton* button(int id) const;
    QComboBox* delayList() const { return m_delay; }

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    void showForm(const settings::SettingsForm& form);
    void updateEnabling();

    Hooks m_hooks;
    QPixmap m_background;
    std::map<int, QAbstractButton*> m_buttons;
    QComboBox* m_delay = nullptr;
    QLabel* m_bootLabel = nullptr;
    QLabel* m_afterLabel = nullptr;
};

// Sets the scan-target page's four option boxes (1027, 1028, 1053, 1161) from the settings
// file with that page's defaults, as the page does when it opens.
void refreshScanTargetOptions(framework::CDialogBase* scanTargetsPage);

} // namespace qz::app
