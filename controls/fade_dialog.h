#pragma once
// CxFadeDialog: a dialog that fades in and out by its window opacity, stepped by a timer so the
// GUI thread keeps running while it fades.
//
// The alpha (0..255) and the fading state are kept here as well as in the window's opacity,
// because platforms without a compositor (and Qt's offscreen platform) ignore the opacity.

#include <functional>

#include <QTimer>

#include "framework/dialog.h"

namespace qz::controls {

class CxFadeDialog : public framework::CDialogBase
{
    Q_OBJECT

public:
    enum class Fade { None, In, Out };

    // A dialog of that template number and client size; fully transparent until it fades in.
    CxFadeDialog(int templateId, int width, int height, QWidget* parent = nullptr);

    // Raises the alpha from 0 by step every intervalMs milliseconds up to target (1..255).
    void FadeIn(int step, int intervalMs, int target);
    // Lowers the alpha by step every intervalMs milliseconds down to 0, then runs done (which may
    // destroy the dialog). A fade out replaces a running fade in; done of a replaced fade out is
    // dropped.
    void FadeOut(int step, int intervalMs, std::function<void()> done = {});
    // Stops a running fade where it is (its done callback is dropped).
    void StopFade();

    // The current alpha, 0 (invisible) .. 255 (opaque).
    int alpha() const { return m_alpha; }
    Fade fading() const { return m_fade; }
    bool isFading() const { return m_fade != Fade::None; }
    // Sets the alpha at once (stops nothing).
    void setAlpha(int alpha);

private:
    void step();

    QTimer m_timer;
    Fade m_fade = Fade::None;
    int m_alpha = 0;
    int m_step = 0;
    int m_target = 0;
    std::function<void()> m_done;
};

} // namespace qz::controls
