/*
 * Fades a dialog by moving one alpha value towards a target on each timer tick. FadeIn and FadeOut
 * set the direction, step and target and start the timer; step() then does the work and ends
 * through StopFade. FadeOut starts from the current alpha, so it can take over a half-finished
 * fade in.
 */
#include "controls/fade_dialog.h"

#include <algorithm>
#include <utility>

namespace qz::controls {

CxFadeDialog::CxFadeDialog(int templateId, int width, int height, QWidget* parent)
    : CDialogBase(templateId, width, height, parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &CxFadeDialog::step);
    setWindowOpacity(0.0);
}

void CxFadeDialog::setAlpha(int alpha)
{
    m_alpha = std::clamp(alpha, 0, 255);
    setWindowOpacity(m_alpha / 255.0);
}

void CxFadeDialog::FadeIn(int step, int intervalMs, int target)
{
    m_done = {};
    m_fade = Fade::In;
    m_step = std::max(step, 1);
    m_target = std::clamp(target, 1, 255);
    setAlpha(0);
    m_timer.start(std::max(intervalMs, 0));
}

void CxFadeDialog::FadeOut(int step, int intervalMs, std::function<void()> done)
{
    m_done = std::move(done);
    m_fade = Fade::Out;
    m_step = std::max(step, 1);
    m_target = 0;
    m_timer.start(std::max(intervalMs, 0));
}

void CxFadeDialog::StopFade()
{
    m_timer.stop();
    m_fade = Fade::None;
    m_done = {};
}

void CxFadeDialog::step()
{
    if (m_fade == Fade::In) {
        // With step 100 and target 255 the alpha goes 100, 200, 255; the min stops the last tick
        // from overshooting.
        setAlpha(std::min(m_alpha + m_step, m_target));
        if (m_alpha >= m_target)
            StopFade();
        return;
    }
    if (m_fade == Fade::Out) {
        setAlpha(m_alpha - m_step);
        if (m_alpha > 0)
            return;
        // Taken out before StopFade, which empties m_done.
        std::function<void()> done = std::exchange(m_done, {});
        StopFade();
        // Last: done may destroy this dialog.
        if (done)
            done();
        return;
    }
    m_timer.stop();
}

} // namespace qz::controls
