/*
 * Shows the games stored in a database file as a three-column list with one OK button. The
 * constructor settles which file is read, OnInitDialog builds the controls and then calls
 * fillList, and fillList opens the file, copies its rows and closes it, so the file is not held
 * open while the dialog is up. A failed read goes to the debug output and the dialog still opens.
 */
#include "app/ui/shell/game_mode_list.h"

#include <utility>

#include <QPainter>

#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

// The width of 240 is the sum of the column widths 90 + 65 + 85 set in OnInitDialog, and 20 + 240
// + 20 gives kWidth (280); change them together.
constexpr QRect kListPlace(20, 78, 240, 216);
constexpr QRect kOkPlace(100, 300, 80, 26);
const QString kListFace = QStringLiteral("굴림");
constexpr int kListPixelHeight = 12;

} // namespace

CQzFree_GameModeList::CQzFree_GameModeList(QWidget* parent, std::string gameFile)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_gameFile(std::move(gameFile))
{
    // The background bitmap carries the window's frame and title.
    setWindowFlag(Qt::FramelessWindowHint, true);
    if (m_gameFile.empty())
        m_gameFile = paths::join(paths::programFolder(), records::kGameFileName);
}

controls::CxSkinListCtrl* CQzFree_GameModeList::list() const
{
    return dlgItem<controls::CxSkinListCtrl>(kListId);
}

bool CQzFree_GameModeList::OnInitDialog()
{
    CDialogBase::OnInitDialog();
    // Sized before it is centred, because the centred position depends on the size.
    setClientSize(kWidth, kHeight);
    CenterWindow();
    m_background = framework::loadBitmap(kBackgroundBitmap, QSize(kWidth, kHeight));

    auto* games = placeControl(kListId, new controls::CxSkinListCtrl, kListPlace);
    games->setFont(framework::windowsFont(kListFace, kListPixelHeight));
    games->SetBkColor(Qt::white);
    games->SetTextColor(Qt::black);
    games->InsertColumn(0, QStringLiteral("게임 명"), 90);
    games->InsertColumn(1, QStringLiteral("게임 장르"), 65);
    games->InsertColumn(2, QStringLiteral("게임 회사명"), 85);
    // The three columns fill the list exactly; a scroll bar for the frame's two pixels would
    // only take a row's room.
    games->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* ok = placeControl(IDOK, new controls::CxSkinBtn, kOkPlace);
    // The skin's dialog-button faces are plain; the caption is the button's.
    ok->setText(QStringLiteral("확인"));
    ok->setFont(framework::windowsFont(kListFace, kListPixelHeight));
    ok->SetTextColor(QColor(0x1F, 0x29, 0x37));
    // The normal bitmap serves for the pressed face too, so a press has no look of its own.
    ok->SetSkin(kOkNormalBitmap, kOkNormalBitmap, kOkHoverBitmap, 0, 0, 0, 0, 0, 0);
    ok->setCursor(Qt::PointingHandCursor);

    fillList();
    ok->setFocus(Qt::OtherFocusReason);
    return true;
}

void CQzFree_GameModeList::fillList()
{
    controls::CxSkinListCtrl* games = list();
    records::CQzLogDatabase db;
    if (!db.open(m_gameFile)) {
        // A missing or damaged file leaves the list empty.
        debug::output("CQzFree_GameModeList: " + db.lastError().message);
        return;
    }
    // An empty optional is a failed query, unlike a result without rows, which just skips the loop
    // below.
    std::optional<records::RecordSet> rows = records::selectGamesByNameDescending(db);
    if (!rows) {
        debug::output("CQzFree_GameModeList: " + db.lastError().message);
        db.close();
        return;
    }
    for (; !rows->atEnd(); rows->moveNext()) {
        // Inserting at the current count appends, which keeps the order of the query; the other
        // two columns are written to the row number it returns.
        const int row = games->InsertItem(games->GetItemCount(),
                                          QString::fromStdU16String(rows->field(u"GAME_NAME")));
        games->SetItemText(row, 1, QString::fromStdU16String(rows->field(u"GAME_GENRE")));
        games->SetItemText(row, 2, QString::fromStdU16String(rows->field(u"GAME_COMPANY")));
    }
    rows->close();
    db.close();
}

void CQzFree_GameModeList::paintEvent(QPaintEvent* /*event*/)
{
    // Until OnInitDialog has loaded the bitmap the pixmap is null, and Qt draws nothing for it.
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_background);
}

} // namespace qz::app
