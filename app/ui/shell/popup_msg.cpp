/*
 * Shows the program's messages in a frameless skinned dialog, or in Qt's own box when the text
 * does not fit. showMessageBox splits and measures the text, picks the box and translates its
 * result into the msgbox ids; ask is the direct way for callers with two ready lines. OnInitDialog
 * builds the controls and the background that paintEvent draws beneath title and icon.
 * installMessageBoxHandler makes showMessageBox the handler for msgbox, and StartSkin reports a
 * skin that did not load.
 */
#include "app/ui/shell/popup_msg.h"

#include <string>
#include <utility>

#include <unistd.h>

#include <QAbstractButton>
#include <QColor>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QStringList>
#include <QStyle>

#include "common/message_box.h"
#include "controls/skin_button.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "framework/theme_library.h"

namespace qz::app {
namespace {

// The pair spans 50 to 230, with its middle at 140. The single button spans 100 to 180 and has the
// same middle, as do the text lines from 10 to 270.
constexpr QRect kOkPlace(50, 130, 80, 26);
constexpr QRect kOkAlonePlace(100, 130, 80, 26);
constexpr QRect kCancelPlace(150, 130, 80, 26);
// Its width of 260 pixels is also the limit fitsTheBox measures against.
constexpr QRect kFirstLinePlace(10, 80, 260, 13);
constexpr QRect kSecondLinePlace(10, 100, 260, 13);

// The face of the texts in the box's template.
const QString kTextFace = QStringLiteral("굴림");
constexpr int kTextPixelHeight = 12;

// The skin's button faces are plain; the buttons draw their captions over them.
constexpr int kButtonNormalBitmap = 7024;
constexpr int kButtonHoverBitmap = 7023;
const QColor kButtonText(0x1F, 0x29, 0x37);
const QString kOkCaption = QStringLiteral("확인");
const QString kCancelCaption = QStringLiteral("취소");
// The title of a box whose caller gives none.
const QString kProductCaption = QStringLiteral("BrevanthorixFree");

QLabel* makeLine(const QString& text)
{
    auto* line = new QLabel(text);
    line->setFont(framework::windowsFont(kTextFace, kTextPixelHeight));
    line->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    line->setWordWrap(false);
    // Otherwise QLabel guesses the format, and a message containing something like markup would be
    // rendered as rich text.
    line->setTextFormat(Qt::PlainText);
    // A fixed place: a long line is cut by its control instead of growing the box.
    line->setFixedSize(kFirstLinePlace.size());
    return line;
}

} // namespace

CQzFree_PopupMsg::CQzFree_PopupMsg(int mode, QString firstLine, QString secondLine, QWidget* parent)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_mode(mode),
      m_firstLine(std::move(firstLine)), m_secondLine(std::move(secondLine))
{
    // The background bitmap is the whole face of the box, its frame included.
    setWindowFlag(Qt::FramelessWindowHint, true);
}

bool CQzFree_PopupMsg::ask(int mode, const QString& firstLine, const QString& secondLine,
                           QWidget* owner)
{
    CQzFree_PopupMsg box(mode, firstLine, secondLine);
    // Only IDOK counts as agreement; every other way of ending the box gives false.
    return box.DoModal(owner) == IDOK;
}

bool CQzFree_PopupMsg::OnInitDialog()
{
    CDialogBase::OnInitDialog();
    // The size has to be final before CenterWindow, which positions the box by it.
    setClientSize(kWidth, kHeight);
    CenterWindow();

    QAbstractButton* ok = placeControl(IDOK, createButton(IDOK), kOkPlace);
    QAbstractButton* cancel = placeControl(IDCANCEL, createButton(IDCANCEL), kCancelPlace);
    for (QAbstractButton* button : {ok, cancel})
        if (button)
            button->setCursor(Qt::PointingHandCursor);
    // The second button is created in both modes. Here it is hidden and also disabled, and the
    // first one moves to the middle.
    if (m_mode == kModeOk) {
        if (ok)
            ok->setGeometry(kOkAlonePlace);
        if (cancel) {
            cancel->setEnabled(false);
            cancel->hide();
        }
    }

    // Asked for without a size first, so that a missing bitmap shows up as null. The second
    // request names a size to get a pixmap the edge can be painted on.
    m_background = framework::loadBitmap(kBackgroundBitmap);
    if (m_background.isNull()) {
        // Without the skin the frameless box still needs an edge to stand out from what is
        // behind it.
        m_background = framework::loadBitmap(kBackgroundBitmap, QSize(kWidth, kHeight));
        QPainter edge(&m_background);
        edge.setPen(QColor(0x8C, 0x8C, 0x8C));
        // With a pen one pixel wide, drawRect reaches one pixel beyond the given width. For a
        // pixmap 100 pixels wide, 99 puts the right edge on the last column.
        edge.drawRect(0, 0, m_background.width() - 1, m_background.height() - 1);
    }

    placeControl(kFirstLineId, makeLine(m_firstLine), kFirstLinePlace);
    placeControl(kSecondLineId, makeLine(m_secondLine), kSecondLinePlace);

    // Focus goes to OK in both modes.
    if (ok)
        ok->setFocus(Qt::OtherFocusReason);
    update();
    return true;
}

QString CQzFree_PopupMsg::shownTitle() const
{
    const QString title = GetWindowText();
    return title.isEmpty() ? kProductCaption : title;
}

void CQzFree_PopupMsg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_background);
    // The box has no frame of the window system: its title goes into the skin's title strip.
    painter.setFont(framework::windowsFont(kTextFace, kTextPixelHeight, true));
    painter.setPen(Qt::white);
    // Measured with the font set just above; setting it later would shorten the title by the wrong
    // widths.
    const QString title =
        painter.fontMetrics().elidedText(shownTitle(), Qt::ElideRight, kTitlePlace.width());
    painter.drawText(kTitlePlace, Qt::AlignLeft | Qt::AlignVCenter, title);
    // A picture set by the caller takes precedence over the standard icon and is scaled to the
    // icon's place.
    if (!m_picture.isNull()) {
        // The white ground extends two pixels beyond the icon on each side, to set it off from the
        // background bitmap.
        painter.fillRect(kIconPlace.adjusted(-2, -2, 2, 2), QColor(0xFF, 0xFF, 0xFF));
        painter.drawPixmap(kIconPlace, m_picture);
    } else if (m_icon != QMessageBox::NoIcon) {
        const QStyle::StandardPixmap kind =
            m_icon == QMessageBox::Critical   ? QStyle::SP_MessageBoxCritical
            : m_icon == QMessageBox::Warning  ? QStyle::SP_MessageBoxWarning
            : m_icon == QMessageBox::Question ? QStyle::SP_MessageBoxQuestion
                                              : QStyle::SP_MessageBoxInformation;
        // QIcon may return a smaller pixmap than requested. It is drawn at its own size from the
        // corner, not stretched.
        const QPixmap picture = style()->standardIcon(kind).pixmap(kIconPlace.size());
        painter.fillRect(kIconPlace.adjusted(-2, -2, 2, 2), QColor(0xFF, 0xFF, 0xFF));
        painter.drawPixmap(kIconPlace.topLeft(), picture);
    }
}

QAbstractButton* CQzFree_PopupMsg::createButton(int id)
{
    auto* button = new controls::CxSkinBtn;
    // Any id other than IDOK gets the cancel caption.
    button->setText(id == IDOK ? kOkCaption : kCancelCaption);
    button->setFont(framework::windowsFont(kTextFace, kTextPixelHeight));
    button->SetSkin(kButtonNormalBitmap, kButtonNormalBitmap, kButtonHoverBitmap, 0, 0, 0, 0, 0, 0);
    button->SetTextColor(kButtonText);
    return button;
}

namespace {

// The lines of a text that carry something; blank lines only space a system box out.
QStringList linesOf(std::u16string_view text)
{
    QStringList lines;
    // A string view need not end in a zero, so the length is passed explicitly.
    const QString whole = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    // Trimming also removes the carriage return of Windows line ends: "A\r\n\r\nB" gives the two
    // lines A and B.
    for (const QString& line : whole.split(QLatin1Char('\n')))
        if (const QString trimmed = line.trimmed(); !trimmed.isEmpty())
            lines << trimmed;
    return lines;
}

bool fitsTheBox(const QStringList& lines)
{
    // Blank lines are already gone, so only lines with text count. An empty text fits too and
    // gives a box with two empty lines.
    if (lines.size() > 2)
        return false;
    // Must be the same font makeLine uses, or the measured width would not match what is drawn. A
    // line of 260 pixels still fits, one of 261 does not.
    const QFontMetrics metrics(framework::windowsFont(kTextFace, kTextPixelHeight));
    for (const QString& line : lines)
        if (metrics.horizontalAdvance(line) > kFirstLinePlace.width())
            return false;
    return true;
}

QMessageBox::Icon iconOf(unsigned flags)
{
    // The icon is one value within these four bits, not a set of flags, so the whole field is
    // compared. In the Windows numbering the warning, 0x30, contains the bits of both error and
    // question.
    switch (flags & 0xF0) {
    case msgbox::MB_ICONERROR:
        return QMessageBox::Critical;
    case msgbox::MB_ICONQUESTION:
        return QMessageBox::Question;
    case msgbox::MB_ICONWARNING:
        return QMessageBox::Warning;
    case msgbox::MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

} // namespace

int showMessageBox(std::u16string_view text, std::u16string_view caption, unsigned flags)
{
    const unsigned buttons = flags & msgbox::kButtonMask;
    // Both boxes report a plain yes or no, translated here into the ids the caller asked for. With
    // MB_YESNO, a skinned box ended by its cancel button returns IDNO.
    const bool yesNo = buttons == msgbox::MB_YESNO;
    const int yes = yesNo ? msgbox::IDYES : msgbox::IDOK;
    const int no = yesNo ? msgbox::IDNO : msgbox::IDCANCEL;
    const QStringList lines = linesOf(text);

    if (fitsTheBox(lines)) {
        const int mode =
            buttons == msgbox::MB_OK ? CQzFree_PopupMsg::kModeOk : CQzFree_PopupMsg::kModeOkCancel;
        // value gives an empty string for an index that is not there, so texts of one line or none
        // need no special case.
        CQzFree_PopupMsg box(mode, lines.value(0), lines.value(1));
        box.SetWindowText(
            QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
        box.setIcon(iconOf(flags));
        const INT_PTR result = box.DoModal(QApplication::activeWindow());
        // A message with a single button has one possible answer, however the box was closed.
        if (mode == CQzFree_PopupMsg::kModeOk)
            return msgbox::IDOK;
        return result == IDOK ? yes : no;
    }

    // Texts made for the system's box (paths, several lines) would be cut by the two fixed
    // lines: they get a box that shows them whole.
    QMessageBox box(iconOf(flags),
                    QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())),
                    QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::NoButton, QApplication::activeWindow());
    switch (buttons) {
    case msgbox::MB_OK:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case msgbox::MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    // Every other button set is offered as OK and Cancel, matching the choice of mode above.
    default:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    }
    const int pressed = box.exec();
    if (buttons == msgbox::MB_OK)
        return msgbox::IDOK;
    // Anything but the two agreeing buttons counts as no.
    return pressed == QMessageBox::Ok || pressed == QMessageBox::Yes ? yes : no;
}

SkinStart StartSkin(std::string_view library,
                    const std::function<void(const QString& text, const QString& title)>& say)
{
    // On failure the skin alert is silenced before anything is shown, because the message box
    // below is itself built from skinned buttons.
    if (framework::loadThemeLibrary(library))
        return SkinStart::Loaded;
    const std::string& why = framework::themeLibraryError();
    // Searching backward from position 0 tests for the prefix only. The same error counts as
    // refused for root but merely leads to the plain look for other users.
    const bool refused = ::geteuid() == 0 && why.rfind("refused", 0) == 0;
    // One message for the whole program instead of one per skinned button.
    controls::setSkinAlert([](const QString&, const QString&) {});
    const QString text =
        (refused ? QStringLiteral("관리자(root) 권한으로 실행할 때는 root만 바꿀 수 있는 파일만 "
                                  "불러옵니다. 프로그램을 종료합니다.")
                 : QStringLiteral("스킨 라이브러리를 불러올 수 없어 기본 모양으로 실행합니다.")) +
        QStringLiteral("\n\n") + QString::fromStdString(why);
    const QString title = QStringLiteral("BrevanthorixFree");
    // A caller's own reporter replaces the box entirely.
    if (say)
        say(text, title);
    else
        showMessageBox(text.toStdU16String(), title.toStdU16String(),
                       msgbox::MB_OK | (refused ? msgbox::MB_ICONERROR : msgbox::MB_ICONWARNING));
    // Nothing ends the program here, although the text for root announces it; the caller has to
    // act on Refused.
    return refused ? SkinStart::Refused : SkinStart::PlainLook;
}

void installMessageBoxHandler()
{
    // Both boxes are widgets, so a QApplication must exist by the time a message is shown.
    msgbox::setHandler(showMessageBox);
}

} // namespace qz::app
