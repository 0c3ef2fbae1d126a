#pragma once
// CxSkinStatic: a static text drawn in its own colour over an optional background bitmap from
// the skin library, so that labels sit on the skin's panels without a grey box around them.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace qz::controls {

class CxSkinStatic : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit CxSkinStatic(QWidget* parent = nullptr);

    // The caption (the dialog's SetDlgItemText reaches it through the text property).
    QString text() const { return m_text; }
    void setText(const QString& text);
    // Background bitmap by skin resource number, drawn at its own size from the top-left
    // corner; 0 or a number the library lacks leaves the dialog showing through.
    void SetBkBitmap(int id);
    // Sets the caption colour; returns the previous one.
    QColor SetTextColor(QColor colour);
    // Qt alignment flags of the caption (default: left, vertically centred).
    void setAlignment(Qt::Alignment alignment);
    // Lets the caption break onto several lines.
    void setWordWrap(bool wrap);

    QColor textColor() const { return m_textColor; }
    const QPixmap& background() const { return m_background; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QPixmap m_background;
    QColor m_textColor;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool m_wordWrap = false;
};

} // namespace qz::controls
