#pragma once
// The game list dialog (CQzFree_GameModeList): the games of "GameMode.sdl", read-only, newest
// name first as the database orders them.

#include <string>

#include <QPixmap>

#include "framework/dialog.h"

class QPaintEvent;

namespace qz::controls {
class CxSkinListCtrl;
}

namespace qz::app {

class CQzFree_GameModeList : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 202;
    static constexpr int kWidth = 280;
    static constexpr int kHeight = 335;
    static constexpr int kBackgroundBitmap = 203;
    static constexpr int kListId = 1120;
    static constexpr int kOkNormalBitmap = 7024;
    static constexpr int kOkHoverBitmap = 7023;

    // A dialog that reads the game file at gameFile (empty: "GameMode.sdl" of the program
    // folder) with the database password setting.
    explicit CQzFree_GameModeList(QWidget* parent = nullptr, std::string gameFile = {});

    // The list (control 1120) once the dialog is initialised.
    controls::CxSkinListCtrl* list() const;

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fillList();

    std::string m_gameFile;
    QPixmap m_background;
};

} // namespace qz::app
