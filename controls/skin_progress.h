#pragma once
// CxSkinProgressCtrl: a flat progress bar in the skin's look with the Windows progress
// control's API: range, step, position, StepIt, horizontal or vertical.

#include <QWidget>

namespace qz::controls {

class CxSkinProgressCtrl : public QWidget
{
    Q_OBJECT

public:
    // A bar over the range 0..100 with step 10, filling left to right, or bottom to top when
    // vertical.
    explicit CxSkinProgressCtrl(bool vertical = false, QWidget* parent = nullptr);

    // Sets the range (an upper bound below the lower one becomes the lower one) and keeps the
    // position inside it.
    void SetRange(int lower, int upper);
    int GetLower() const { return m_lower; }
    int GetUpper() const { return m_upper; }
    // Sets the step of StepIt; returns the previous one.
    int SetStep(int step);
    // Moves to a position (kept inside the range); returns the previous position.
    int SetPos(int position);
    int GetPos() const { return m_position; }
    // Advances by the step; past the upper bound it starts again from the lower one, as the
    // Windows control does. Returns the previous position.
    int StepIt();
    bool isVertical() const { return m_vertical; }
    void setVertical(bool vertical);
    // The filled part in pixels along the bar.
    int filledLength() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_vertical;
    int m_lower = 0;
    int m_upper = 100;
    int m_step = 10;
    int m_position = 0;
};

} // namespace qz::controls
