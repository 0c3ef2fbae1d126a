#pragma once
// The notice line at the bottom of the home page and of the page host (control 1103): the
// current notice in red over its strip, and a click or double click on it opens the notice's
// link while the computer is online.

#include <functional>

#include <QString>

#include "controls/skin_static.h"
#include "framework/dialog.h"

class QMouseEvent;

namespace qz::app {

class CNoticeLine : public controls::CxSkinStatic
{
    Q_OBJECT

public:
    static constexpr int kId = 1103;
    static constexpr QRect kPlace{49, 473, 580, 16};
    static constexpr int kBackgroundBitmap = 184;

    // Opens a notice's link (the user's browser, later the notice code).
    using LinkOpener = std::function<void(const QString& link)>;

    explicit CNoticeLine(QWidget* parent = nullptr);

    void setLink(const QString& link) { m_link = link; }
    void setLinkOpener(LinkOpener opener) { m_opener = std::move(opener); }
    // While offline a click does nothing.
    void setOnline(bool online) { m_online = online; }
    bool isOnline() const { return m_online; }
    // Loads the strip bitmap; the pages call it once the skin is there (OnInitDialog).
    void loadBackground() { SetBkBitmap(kBackgroundBitmap); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void openLink();

    QString m_link;
    LinkOpener m_opener;
    bool m_online = true;
};

// The two pages of the main window's body: their background bitmap and the keys a page
// swallows (Enter or Esc would end the page and leave the main window empty).
class CShellPage : public framework::CDialogBase
{
    Q_OBJECT

public:
    CShellPage(int templateId, int width, int height, int backgroundBitmap,
               QWidget* parent = nullptr);

protected:
    bool PreTranslateMessage(const MSG& message) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_backgroundBitmap;
};

} // namespace qz::app
