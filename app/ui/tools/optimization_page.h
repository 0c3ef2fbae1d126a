#pragma once
// The privacy optimization page CSub_Optimization (dialog 130, page 3 of the page host): the
// thirteen items of tools/privacy/privacy_items.h as check boxes, select-all and start, the
// status text and the progress bar that timer 2413 moves after the steps' targets. The steps
// run on the window thread and pump messages between entries; each ticked item writes one line
// to the tools log. Before a run, the preview line under the progress bar tells what the ticked
// items would remove, counted without deleting anything.

#include <map>
#include <optional>

#include <QString>

#include "framework/dialog.h"
#include "tools/privacy/privacy_items.h"

class QCheckBox;

namespace qz::controls {
class CxSkinBtn;
class CxSkinProgressCtrl;
class CxSkinStatic;
} // namespace qz::controls

namespace qz::app {

class CSub_Optimization : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 130;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kBackgroundBitmap = 200;
    static constexpr int kProgressId = 1065;
    static constexpr int kStatusId = 1066;
    static constexpr int kPreviewId = 1067;
    static constexpr int kSelectAllId = 1068;
    static constexpr int kStartId = 1069;
    static constexpr UINT_PTR kProgressTimer = 2413;
    static constexpr UINT kRunPeriodMs = 100;
    static constexpr UINT kFinishPeriodMs = 10;
    static constexpr int kFinalPosition = 104;

    explicit CSub_Optimization(QWidget* parent = nullptr);

    // The folders the items clean (default: the current user's); tests point them at a fixture.
    void setPlaces(tools::privacy::Places places);
    // What 1069 does; returns when every step has run (the bar then runs on by the timer).
    void OnStart();
    // What 1068 does: ticks every box.
    void OnSelectAll();

    bool isBusy() const { return m_busy; }
    int progressTarget() const { return m_target; }
    int progressPosition() const { return m_position; }
    QCheckBox* itemBox(int id) const;
    // The reports of the last run, by item id.
    const std::map<int, tools::privacy::ItemReport>& lastRun() const { return m_lastRun; }
    // The previews of the ticked items, by item id.
    const std::map<int, tools::privacy::ItemReport>& previews() const { return m_previews; }

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    void OnTimer();
    void setStatus(const QString& text);
    const tools::privacy::Places& places();
    void updatePreview(int changedId);
    void showSummary(const QString& head, const std::map<int, tools::privacy::ItemReport>& reports);

    bool m_busy = false;
    int m_target = 0;
    int m_position = 0;
    std::optional<tools::privacy::Places> m_places;
    std::map<int, tools::privacy::ItemReport> m_previews;
    std::map<int, tools::privacy::ItemReport> m_lastRun;
    controls::CxSkinProgressCtrl* m_progress = nullptr;
    controls::CxSkinStatic* m_status = nullptr;
    controls::CxSkinStatic* m_preview = nullptr;
};

} // namespace qz::app
