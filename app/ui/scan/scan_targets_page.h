#pragma once
// The scan-target page CSub_Scan_Node (dialog 140, page 0 of the page host): the check tree
// CVornTreeCtrl with the malware areas and the drives (the mounted real file systems, with their
// folders loaded as the user opens them), the four scan options and the start button, which
// turns the check marks into the scan page's target list and malware-area flags and runs the
// scan there.
//
// Linux terms: a drive is a mounted real file system (scan/mount_table.h) captioned
// "name (mount point)"; its path and every folder's path are kept with the line, so captions
// are never parsed back into paths. Folders are listed without following symbolic links, and
// the mount points of the kernel's virtual file systems are never shown. The drive watch thread
// follows /proc/self/mountinfo (a change wakes it at once, otherwise it looks every second) and
// changes the tree only through a message it posts to the page's window.

#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "app/ui/shell/shell.h"
#include "controls/skin_tree.h"
#include "framework/dialog.h"
#include "scan/mount_table.h"

class QCheckBox;
class QRadioButton;

namespace qz::controls {
class CxSkinBtn;
}

namespace qz::app {

class CBrevanthorixFreeSubDlg;

// The target tree: tri-state check marks that spread down and up, lines that know their path,
// folders loaded when first opened.
class CVornTreeCtrl : public controls::CxSkinTreeCtrl
{
    Q_OBJECT

public:
    // Check states (frames of bitmap 231).
    static constexpr int kUnchecked = 1;
    static constexpr int kPartial = 2;
    static constexpr int kChecked = 3;
    static constexpr int kStateBitmap = 231;

    // What a line stands for.
    enum class LineKind { MalwareRoot = 1, MalwareArea, ComputerRoot, Drive, Folder };
    // Images of the image list, by index.
    static constexpr int kComputerImage = 0;
    static constexpr int kDriveImage = 1;
    static constexpr int kFolderImage = 2;
    static constexpr int kMalwareImage = 3;

    explicit CVornTreeCtrl(QWidget* parent = nullptr);

    // A new unchecked line at the end of parent's lines; path is the folder it names (empty
    // for the malware lines). Lines with subfolders are announced with an expander.
    Item* insertLine(const QString& caption, int image, Item* parent, LineKind kind,
                     const std::string& path = {});
    static LineKind kindOf(const Item* item);
    static std::string pathOf(const Item* item);
    // True once a folder or drive line has listed its folders.
    static bool isLoaded(const Item* item);

    // Gives item the state, all lines below it too, then spreads it upwards: a parent whose
    // lines all share one state takes it, otherwise it and every line above it become partly
    // checked.
    void setCheckState(Item* item, int state);
    // What a click on a line's state image does: select it, 3 becomes 1, anything else 3.
    void clickStateImage(Item* item);
    // Recomputes the states above item from its siblings (after lines came or went).
    void spreadUp(Item* item);

    // Lists the folders of a drive or folder line once (what opening it does).
    void loadFolders(Item* item);
    // Folders never shown (mount points of virtual file systems).
    void setHiddenFolders(std::vector<std::string> folders) { m_hidden = std::move(folders); }
    // Whether a folder holds at least one folder that the tree would show.
    bool hasSubfolder(const std::string& folder) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // Keys never change check marks.
    void OnSpaceKey() override {}

private:
    std::vector<std::string> subfolders(const std::string& folder, bool firstOnly) const;
    bool isHidden(const std::string& path) const;

    std::vector<std::string> m_hidden;
};

class CSub_Scan_Node : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 140;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kBackgroundBitmap = 200;

    // Control ids.
    static constexpr int kTreeId = 1013;
    static constexpr int kStartId = 1001;
    static constexpr int kLogsId = 1032;
    static constexpr int kRestoreId = 1033;
    static constexpr int kExecutablesId = 1027;
    static constexpr int kAllFilesId = 1028;
    static constexpr int kUnneededId = 1161;
    static constexpr int kHeuristicId = 1053;

    // Posted by the drive watch thread when drives came or went.
    static constexpr UINT kDrivesChangedMessage = WM_APP + 0x240;

    // The page inside parent (the page host). shell defaults to the main window; table to the
    // system's mount table.
    explicit CSub_Scan_Node(QWidget* parent = nullptr, MainWindowServices* shell = nullptr,
                            std::unique_ptr<scan::MountTable> table = nullptr);
    ~CSub_Scan_Node() override;

    CVornTreeCtrl* tree() const { return m_tree; }
    CVornTreeCtrl::Item* malwareRoot() const { return m_malwareRoot; }
    CVornTreeCtrl::Item* computerRoot() const { return m_computerRoot; }
    // The drive line of a mount point, or null.
    CVornTreeCtrl::Item* driveLine(const std::string& mountPoint) const;
    // True while the drive watch thread runs.
    bool isWatching() const;

    // The target list of the check marks: each checked drive or folder whose folders were never
    // listed, else its checked folders, each followed by ",".
    std::u16string buildTargetList() const;
    // "%d:%d:%d," for the registry, cookie and file areas (1 when checked or partly checked).
    std::string malwareAreaText() const;
    // The start button: the scan page's operations in their order (nothing while a scan runs).
    void StartScan();

    bool PreTranslateMessage(const MSG& message) override;
    // Sets the four option boxes from QzFree.ini (at the start, and after the settings dialog).
    void readOptions();

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls();
    void createTree();
    CVornTreeCtrl::Item* insertDrive(const scan::Drive& drive);
    void applyDriveChanges();
    void startWatch();
    void stopWatch();
    void appendTargets(const CVornTreeCtrl::Item* line, std::u16string& list) const;
    CBrevanthorixFreeSubDlg* pageHost() const;
    MainWindowServices* shell() const;
    void showHostPage(int index);

    MainWindowServices* m_shell;
    std::unique_ptr<scan::MountTable> m_table;
    std::unique_ptr<scan::DriveWatch> m_watch;
    CVornTreeCtrl* m_tree = nullptr;
    CVornTreeCtrl::Item* m_malwareRoot = nullptr;
    CVornTreeCtrl::Item* m_computerRoot = nullptr;
    std::vector<CVornTreeCtrl::Item*> m_areas;
    QRadioButton* m_executables = nullptr;
    QRadioButton* m_allFiles = nullptr;
    QCheckBox* m_unneeded = nullptr;
    QCheckBox* m_heuristic = nullptr;
};

} // namespace qz::app
