#pragma once
// The front end's own skinned, modal message box: two fixed lines of text and one button (OK)
// or two (OK and Cancel), over the background bitmap of the skin.

#include <functional>
#include <string_view>

#include <QMessageBox>
#include <QPixmap>
#include <QRect>
#include <QString>

#include "framework/dialog.h"

class QAbstractButton;
class QPaintEvent;

namespace qz::app {

class CQzFree_PopupMsg : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 197;
    static constexpr int kWidth = 280;
    static constexpr int kHeight = 165;
    static constexpr int kBackgroundBitmap = 195;
    static constexpr int kFirstLineId = 1066;
    static constexpr int kSecondLineId = 1111;
    // Mode 0 shows OK and Cancel; mode 1 shows OK alone (any other value acts as 0).
    static constexpr int kModeOkCancel = 0;
    static constexpr int kModeOk = 1;

    // A box with its mode and its two lines, kept for its lifetime.
    CQzFree_PopupMsg(int mode, QString firstLine, QString secondLine, QWidget* parent = nullptr);

    // Shows the box modally over owner; true when the user chose OK.
    static bool ask(int mode, const QString& firstLine, const QString& secondLine,
                    QWidget* owner = nullptr);

    int mode() const { return m_mode; }
    // The picture of the call's icon kind (information, warning, error, question) over the
    // box's own sign; none keeps the sign.
    void setIcon(QMessageBox::Icon icon) { m_icon = icon; }
    QMessageBox::Icon icon() const { return m_icon; }
    // A picture of the caller's own in the icon's place (the about box's application icon).
    void setPicture(const QPixmap& picture) { m_picture = picture; }
    const QPixmap& picture() const { return m_picture; }
    // The title shown in the box's title strip: the window text, or the product caption when
    // it is empty.
    QString shownTitle() const;
    static constexpr QRect kTitlePlace{31, 0, 240, 30};
    static constexpr QRect kIconPlace{124, 40, 32, 32};

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;
    // The button of a standard command id (IDOK, IDCANCEL): a skinned button with the skin's
    // dialog-button faces (7024 normal and pressed, 7023 hover).
    virtual QAbstractButton* createButton(int id);

private:
    int m_mode;
    QString m_firstLine;
    QString m_secondLine;
    QPixmap m_background;
    QMessageBox::Icon m_icon = QMessageBox::NoIcon;
    QPixmap m_picture;
};

// Shows the message boxes of the non-window code (common/message_box.h) through the box above
// from now on; the front end calls it once its application object exists.
void installMessageBoxHandler();

// How the front end starts with its skin library.
enum class SkinStart {
    Loaded,
    // The library cannot be used: said once, and the skinned controls then draw flat without
    // a box each.
    PlainLook,
    // Running as root, the trust rules refused the library (the program folder is not root's
    // alone): said once; the program must end, since every other component would be refused
    // the same way.
    Refused,
};
// Loads the skin library (library: a product name or a path) and says what went wrong, once,
// through say (text, title); an empty say shows a message box.
SkinStart StartSkin(std::string_view library,
                    const std::function<void(const QString& text, const QString& title)>& say = {});

// The handler itself: text split into its two lines, the answer mapped to the flags' buttons.
int showMessageBox(std::u16string_view text, std::u16string_view caption, unsigned flags);

} // namespace qz::app
