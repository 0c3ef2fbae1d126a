/*
 * Builds the page on which the user ticks malware areas, drives and folders and starts a manual
 * scan. The tree fills itself lazily, reading a folder from disk when its line is first expanded,
 * and keeps three-state check marks consistent between parents and children. The page fills the
 * tree from the mount table and lets a drive watch post a message whenever drives change, so the
 * lines are changed in the message handler. Starting a scan turns the check marks into a
 * comma-separated path list and three area flags, hands both to the scan page, and then runs the
 * scan there. The option controls write straight to the settings file.
 */
#include "app/ui/scan/scan_targets_page.h"

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>

#include "common/settings.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/page_host.h"
#include "controls/skin_button.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::app {
namespace {

using Item = CVornTreeCtrl::Item;
using LineKind = CVornTreeCtrl::LineKind;

// Data kept on column 0 of each line: its LineKind, its UTF-8 path as raw bytes, and whether its
// folders were already read. A line without the loaded mark reads as false, so it counts as not
// loaded.
constexpr int kKindRole = Qt::UserRole + 40;
constexpr int kPathRole = Qt::UserRole + 41;
constexpr int kLoadedRole = Qt::UserRole + 42;

// Texts of the page.
const QString kMalwareRootText = QStringLiteral("악성코드");
const QString kRegistryText = QStringLiteral("레지스트리");
const QString kCookiesText = QStringLiteral("쿠키");
const QString kFilesText = QStringLiteral("파일");
const QString kComputerText = QStringLiteral("컴퓨터");
const QString kExecutablesText = QStringLiteral("실행파일 검사");
const QString kAllFilesText = QStringLiteral("모든파일 검사");
const QString kUnneededText = QStringLiteral("불필요 정보 검사");
const QString kHeuristicText = QStringLiteral("휴리스틱 검사");
const QString kStartText = QStringLiteral("검사 시작");
const QString kLogsText = QStringLiteral("검사 기록");
const QString kRestoreText = QStringLiteral("복원");
const QString kTextFace = QStringLiteral("굴림");

// Skin of the image list (computer, drive, folder, malware) and of the buttons.
const std::vector<int> kImages = {208, 213, 150, 152};
constexpr int kButtonNormal = 7024;
constexpr int kButtonHover = 7023;
constexpr int kButtonDisabled = 7060;

// Places (the tree fills (1, 1)-(240, 258)).
const QRect kTreePlace(1, 1, 240, 258);
const QRect kExecutablesPlace(252, 14, 150, 22);
const QRect kAllFilesPlace(252, 38, 150, 22);
const QRect kUnneededPlace(252, 74, 150, 22);
const QRect kHeuristicPlace(252, 98, 150, 22);
const QRect kStartPlace(252, 146, 150, 40);
const QRect kLogsPlace(252, 200, 73, 26);
const QRect kRestorePlace(329, 200, 73, 26);

// The settings values the options write.
constexpr char16_t kMethodExecutables[] = u"1";
constexpr char16_t kMethodAllFiles[] = u"2";

// A partial line counts as checked here, so that a walk from the root goes down into branches
// where just some of the folders are ticked.
bool isChecked(const CVornTreeCtrl& tree, const Item* item)
{
    const int state = tree.GetItemState(item);
    return state == CVornTreeCtrl::kPartial || state == CVornTreeCtrl::kChecked;
}

} // namespace

// --- CVornTreeCtrl ---

CVornTreeCtrl::CVornTreeCtrl(QWidget* parent) : CxSkinTreeCtrl(parent)
{
    setRootIsDecorated(true);
    SetImageList(kImages);
    SetStateImages(kStateBitmap);
    // Folders are read when their line is first expanded, so building the tree costs one short
    // look into each drive instead of a walk of the whole disk. The malware and computer lines
    // have no folders to read and are passed over.
    connect(this, &QTreeWidget::itemExpanded, this, [this](Item* item) {
        const LineKind kind = kindOf(item);
        if ((kind == LineKind::Drive || kind == LineKind::Folder) && !isLoaded(item))
            loadFolders(item);
    });
}

Item* CVornTreeCtrl::insertLine(const QString& caption, int image, Item* parent, LineKind kind,
                                const std::string& path)
{
    // Each new line starts unchecked; callers that need another state set it afterwards. The
    // parent's state is not recomputed here, so a caller that adds a line under a checked parent
    // has to call spreadUp or give the line the parent's state.
    Item* item = InsertItem(caption, image, parent);
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setData(0, kPathRole, QByteArray::fromStdString(path));
    SetItemState(item, kUnchecked);
    // The line has no children yet, so Qt would draw no expander and itemExpanded could not be
    // triggered from it. Forcing the indicator is what makes the lazy loading reachable; a folder
    // without visible subfolders gets none.
    if ((kind == LineKind::Drive || kind == LineKind::Folder) && hasSubfolder(path))
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return item;
}

CVornTreeCtrl::LineKind CVornTreeCtrl::kindOf(const Item* item)
{
    return item ? static_cast<LineKind>(item->data(0, kKindRole).toInt()) : LineKind{};
}

std::string CVornTreeCtrl::pathOf(const Item* item)
{
    return item ? item->data(0, kPathRole).toByteArray().toStdString() : std::string();
}

bool CVornTreeCtrl::isLoaded(const Item* item)
{
    return item && item->data(0, kLoadedRole).toBool();
}

// Gives the line and its whole loaded subtree one state, then corrects the ancestors. The walk
// uses its own stack instead of recursion, so deep folder trees do not use up the call stack.
// Folders not loaded yet are missed here and take their parent's state in loadFolders.
void CVornTreeCtrl::setCheckState(Item* item, int state)
{
    if (!item)
        return;
    std::vector<Item*> pending{item};
    while (!pending.empty()) {
        Item* line = pending.back();
        pending.pop_back();
        SetItemState(line, state);
        for (int i = 0; i < line->childCount(); ++i)
            pending.push_back(line->child(i));
    }
    spreadUp(item);
    viewport()->update();
}

// Recomputes each ancestor from its direct children, starting at the item's parent; the item
// itself is not changed. Children without a state image are ignored, and a parent whose children
// all lack one keeps its state. If the children agree, the parent takes their state, which may
// itself be partial.
void CVornTreeCtrl::spreadUp(Item* item)
{
    for (Item* line = item; line && line->parent(); line = line->parent()) {
        Item* parent = line->parent();
        int shared = kStateNone;
        bool mixed = false;
        for (int i = 0; i < parent->childCount(); ++i) {
            const int state = GetItemState(parent->child(i));
            if (state == kStateNone)
                continue;
            if (shared == kStateNone)
                shared = state;
            else if (state != shared)
                mixed = true;
        }
        // One mixed level settles the rest: a partial child makes every line above it partial too.
        // For example, with /home checked and /etc unchecked, both the drive "/" and the computer
        // line become partial, and the loop need not look at their other children.
        if (mixed) {
            for (Item* above = parent; above; above = above->parent())
                SetItemState(above, kPartial);
            return;
        }
        if (shared != kStateNone)
            SetItemState(parent, shared);
    }
}

void CVornTreeCtrl::clickStateImage(Item* item)
{
    if (!item)
        return;
    setCurrentItem(item);
    // A partial line goes to checked on a click, and from there to unchecked, so the user can
    // never set partial directly.
    setCheckState(item, GetItemState(item) == kChecked ? kUnchecked : kChecked);
}

void CVornTreeCtrl::loadFolders(Item* item)
{
    if (!item || isLoaded(item))
        return;
    // The mark is set before reading and stays set even when the folder cannot be opened or is
    // empty, so a folder is read from disk once in the life of its line.
    item->setData(0, kLoadedRole, true);
    const std::string folder = pathOf(item);
    // New lines inherit the check mark of the folder being opened: expanding a checked drive shows
    // its folders checked. Parent and children then agree at once, which is why no spreadUp
    // follows. Any state other than checked gives unchecked children.
    const int state = GetItemState(item) == kChecked ? kChecked : kUnchecked;
    for (const std::string& name : subfolders(folder, false)) {
        Item* line = insertLine(QString::fromStdString(name), kFolderImage, item, LineKind::Folder,
                                paths::join(folder, name));
        SetItemState(line, state);
    }
    // The expander was a forecast made when the line was inserted; the folders may have gone
    // since, so it is taken away when nothing was found.
    if (item->childCount() == 0)
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

// Stops at the first match, so the cost stays low for large folders. The lines without a path,
// such as the malware areas, give false.
bool CVornTreeCtrl::hasSubfolder(const std::string& folder) const
{
    return !folder.empty() && !subfolders(folder, true).empty();
}

// Compares whole paths, so entries must be spelled exactly as paths::join builds them; a folder
// below a hidden one does not match by itself.
bool CVornTreeCtrl::isHidden(const std::string& path) const
{
    return std::find(m_hidden.begin(), m_hidden.end(), path) != m_hidden.end();
}

// Lists the names, not the paths, of the real folders directly in a folder, leaving out hidden
// ones. A folder that cannot be opened gives an empty list, the same as one without subfolders.
// With firstOnly the result holds at most one name, whichever the directory returns first.
std::vector<std::string> CVornTreeCtrl::subfolders(const std::string& folder, bool firstOnly) const
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = paths::join(folder, name);
        bool folderEntry = entry->d_type == DT_DIR;
        // Some file systems do not report the entry type in readdir, and then the type has to be
        // asked for per entry. A failed lstat counts as no folder.
        if (entry->d_type == DT_UNKNOWN) {
            // Symbolic links are never followed, so a link to a folder is no folder here.
            struct stat status
            {};
            folderEntry = ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        }
        if (!folderEntry || isHidden(path))
            continue;
        names.push_back(name);
        if (firstOnly)
            break;
    }
    ::closedir(listing);
    // readdir gives no useful order; this sorts by bytes, so upper-case ASCII names come before
    // lower-case ones.
    std::sort(names.begin(), names.end());
    return names;
}

void CVornTreeCtrl::mousePressEvent(QMouseEvent* event)
{
    Hit hit = Hit::Nowhere;
    // The hit is taken before the base handler runs, because a press there can expand or collapse
    // a line and move what lies under the mouse.
    Item* item = HitTest(event->position().toPoint(), &hit);
    // The base toggles two states only; this tree has three.
    QTreeWidget::mousePressEvent(event);
    if (item && hit == Hit::StateIcon && event->button() == Qt::LeftButton)
        clickStateImage(item);
}

// --- CSub_Scan_Node ---

CSub_Scan_Node::CSub_Scan_Node(QWidget* parent, MainWindowServices* shell,
                               std::unique_ptr<scan::MountTable> table)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_shell(shell), m_table(std::move(table))
{
    // A caller may pass its own mount table; null means the system's. The rest of the page uses
    // m_table without testing it.
    if (!m_table)
        m_table = std::make_unique<scan::SystemMountTable>();
    createControls();
}

CSub_Scan_Node::~CSub_Scan_Node()
{
    stopWatch();
}

void CSub_Scan_Node::createControls()
{
    setFont(framework::windowsFont(kTextFace, 12));
    m_tree = placeControl(kTreeId, new CVornTreeCtrl, kTreePlace);

    const auto option = [this](auto* control, int id, const QRect& place) {
        control->setFont(framework::windowsFont(kTextFace, 12));
        control->setCursor(Qt::PointingHandCursor);
        return placeControl(id, control, place);
    };
    m_executables = option(new QRadioButton(kExecutablesText), kExecutablesId, kExecutablesPlace);
    m_allFiles = option(new QRadioButton(kAllFilesText), kAllFilesId, kAllFilesPlace);
    m_unneeded = option(new QCheckBox(kUnneededText), kUnneededId, kUnneededPlace);
    m_heuristic = option(new QCheckBox(kHeuristicText), kHeuristicId, kHeuristicPlace);

    const struct
    {
        int id;
        const QString& caption;
        QRect place;
    } buttons[] = {{kStartId, kStartText, kStartPlace},
                   {kLogsId, kLogsText, kLogsPlace},
                   {kRestoreId, kRestoreText, kRestorePlace}};
    for (const auto& button : buttons) {
        auto* control = placeControl(button.id, new controls::CxSkinBtn, button.place);
        control->setText(button.caption);
        control->setFont(framework::windowsFont(kTextFace, 12, button.id == kStartId));
        control->setCursor(Qt::PointingHandCursor);
    }
    m_tree->setCursor(Qt::PointingHandCursor);

    onCommand(kStartId, [this] { StartScan(); });
    onCommand(kLogsId, [this] { showHostPage(8); });
    onCommand(kRestoreId, [this] { showHostPage(7); });
    // The handlers run long after this method has returned, so each one keeps its own copy of the
    // path.
    const std::u16string file = settings::settingsFilePath();
    onCommand(kExecutablesId, [file] {
        settings::writeText(file, settings::keys::ScanMethod, kMethodExecutables);
    });
    onCommand(kAllFilesId,
              [file] { settings::writeText(file, settings::keys::ScanMethod, kMethodAllFiles); });
    onCommand(kUnneededId, [this, file] {
        settings::writeText(file, settings::keys::ScanGarbage,
                            m_unneeded->isChecked() ? settings::kTrue : settings::kFalse);
    });
    onCommand(kHeuristicId, [this, file] {
        settings::writeText(file, settings::keys::ScanHeuristic,
                            m_heuristic->isChecked() ? settings::kTrue : settings::kFalse);
    });
    // Posted by the drive watch's callback; the tree is changed here, in the window's message
    // handling.
    onMessage(kDrivesChangedMessage, [this](WPARAM, LPARAM) {
        applyDriveChanges();
        return LRESULT{0};
    });
    // The watch is stopped here and again in the destructor, so stopping it must stay harmless
    // when repeated.
    onMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
        stopWatch();
        return LRESULT{0};
    });
}

bool CSub_Scan_Node::OnInitDialog()
{
    for (const int id : {kStartId, kLogsId, kRestoreId})
        dlgItem<controls::CxSkinBtn>(id)->SetSkin(kButtonNormal, kButtonNormal, kButtonHover,
                                                  kButtonDisabled, 0, 0,
                                                  controls::CxSkinBtn::Stretch, 0, 0);
    readOptions();
    createTree();
    return CDialogBase::OnInitDialog();
}

void CSub_Scan_Node::readOptions()
{
    const std::u16string file = settings::settingsFilePath();
    // Exactly 1 selects the executables; any other stored number, not just 2, selects all files.
    // One of the two radio buttons is thus always set.
    const bool executables = settings::readInt(file, settings::keys::ScanMethod,
                                               settings::defaults::TargetPageScanMethod) == 1;
    m_executables->setChecked(executables);
    m_allFiles->setChecked(!executables);
    m_heuristic->setChecked(settings::isOn(settings::readText(
        file, settings::keys::ScanHeuristic, settings::defaults::TargetPageScanHeuristic)));
    m_unneeded->setChecked(settings::isOn(settings::readText(
        file, settings::keys::ScanGarbage, settings::defaults::TargetPageScanGarbage)));
}

void CSub_Scan_Node::createTree()
{
    m_tree->DeleteAllItems();
    // These pointers refer to lines that were just deleted, so they are dropped before new ones
    // are collected.
    m_areas.clear();
    const std::vector<scan::MountInfoEntry> mounts = m_table->mounts();
    // Must come before the first drive is inserted: insertLine looks for subfolders at once and
    // leaves out the folders hidden here.
    m_tree->setHiddenFolders(scan::virtualMountPoints(mounts));

    m_malwareRoot = m_tree->insertLine(kMalwareRootText, CVornTreeCtrl::kMalwareImage, nullptr,
                                       LineKind::MalwareRoot);
    // The order is fixed: malwareAreaText writes the flags in this order and StartScan reads them
    // by position.
    for (const QString& area : {kRegistryText, kCookiesText, kFilesText})
        m_areas.push_back(m_tree->insertLine(area, CVornTreeCtrl::kMalwareImage, m_malwareRoot,
                                             LineKind::MalwareArea));
    // Done after the areas are inserted, so that the check mark reaches them as well.
    m_tree->setCheckState(m_malwareRoot, CVornTreeCtrl::kChecked);
    m_tree->Expand(m_malwareRoot);

    m_computerRoot = m_tree->insertLine(kComputerText, CVornTreeCtrl::kComputerImage, nullptr,
                                        LineKind::ComputerRoot);
    const std::vector<scan::Drive> drives = m_table->drives();
    CVornTreeCtrl::Item* first = nullptr;
    for (const scan::Drive& drive : drives) {
        CVornTreeCtrl::Item* line = insertDrive(drive);
        if (!first)
            first = line;
    }
    m_tree->Expand(m_computerRoot);
    if (first) {
        // Just the first drive is preselected. With two drives the computer line therefore becomes
        // partial, with a single drive it becomes checked.
        m_tree->setCheckState(first, CVornTreeCtrl::kChecked);
        m_tree->setCurrentItem(first);
    }

    // The watch gets the same drive list that filled the tree, so that changes are counted from
    // what is shown. The callback captures the window handle and only posts a message; it touches
    // neither the page nor its lines.
    m_watch = std::make_unique<scan::DriveWatch>(*m_table, drives, [hwnd = GetSafeHwnd()] {
        PostMessage(hwnd, kDrivesChangedMessage, 0, 0);
    });
    // Without the watch the page still works with the drives found now, so a failure is just
    // logged.
    if (!m_watch->start())
        debug::output(std::string_view("CSub_Scan_Node: the drive watch did not start"));
}

CVornTreeCtrl::Item* CSub_Scan_Node::insertDrive(const scan::Drive& drive)
{
    return m_tree->insertLine(QString::fromStdU16String(drive.caption()),
                              CVornTreeCtrl::kDriveImage, m_computerRoot, LineKind::Drive,
                              drive.mountPoint);
}

// Finds a drive by its exact mount point among the direct children of the computer line; null when
// there is none.
CVornTreeCtrl::Item* CSub_Scan_Node::driveLine(const std::string& mountPoint) const
{
    if (!m_computerRoot)
        return nullptr;
    for (int i = 0; i < m_computerRoot->childCount(); ++i)
        if (CVornTreeCtrl::pathOf(m_computerRoot->child(i)) == mountPoint)
            return m_computerRoot->child(i);
    return nullptr;
}

bool CSub_Scan_Node::isWatching() const
{
    return m_watch && m_watch->isRunning();
}

void CSub_Scan_Node::applyDriveChanges()
{
    if (!m_watch || !m_computerRoot)
        return;
    for (const scan::DriveChange& change : m_watch->takeChanges()) {
        if (change.kind == scan::DriveChange::Kind::Removed) {
            m_tree->DeleteItem(driveLine(change.drive.mountPoint));
            // The lost drive may have been the one that made the computer line partial, so it is
            // recomputed from any remaining drive. With no drive left the line keeps its state,
            // and buildTargetList then has nothing to go through.
            if (m_computerRoot->childCount() > 0)
                m_tree->spreadUp(m_computerRoot->child(0));
        } else {
            // A new drive arrives unchecked, so a fully checked computer line turns partial and
            // the drive is not scanned until the user ticks it.
            m_tree->spreadUp(insertDrive(change.drive));
        }
    }
    m_tree->viewport()->update();
}

void CSub_Scan_Node::stopWatch()
{
    if (m_watch)
        m_watch->stop();
}

// Gives the paths to scan, each followed by a comma, or an empty text when the computer line is
// unchecked.
std::u16string CSub_Scan_Node::buildTargetList() const
{
    std::u16string list;
    if (!m_computerRoot || !isChecked(*m_tree, m_computerRoot))
        return list;
    for (int i = 0; i < m_computerRoot->childCount(); ++i) {
        const CVornTreeCtrl::Item* drive = m_computerRoot->child(i);
        if (isChecked(*m_tree, drive))
            appendTargets(drive, list);
    }
    return list;
}

void CSub_Scan_Node::appendTargets(const CVornTreeCtrl::Item* line, std::u16string& list) const
{
    // Lines without children end the walk and write their own path; a line with children writes
    // nothing itself and passes on to the checked ones. With "/" partial, /etc unchecked and /home
    // checked and not expanded, the list is "/home,".
    if (line->childCount() == 0) {
        const std::u16string path = text::fromUtf8(CVornTreeCtrl::pathOf(line));
        // The list is "," separated: a path holding one cannot be named in it.
        if (path.find(u',') != std::u16string::npos) {
            debug::output("CSub_Scan_Node: left out of the target list (a \",\" in its path): " +
                          CVornTreeCtrl::pathOf(line));
            return;
        }
        list += path;
        list += u',';
        return;
    }
    for (int i = 0; i < line->childCount(); ++i)
        if (isChecked(*m_tree, line->child(i)))
            appendTargets(line->child(i), list);
}

// One digit per area, joined by colons and closed by a comma: registry and files without cookies
// gives "1:0:1,". The digits therefore stand at positions 0, 2 and 4, where StartScan reads them.
std::string CSub_Scan_Node::malwareAreaText() const
{
    std::string textOut;
    for (std::size_t i = 0; i < m_areas.size(); ++i) {
        if (i > 0)
            textOut += ':';
        textOut += isChecked(*m_tree, m_areas[i]) ? '1' : '0';
    }
    return textOut + ",";
}

void CSub_Scan_Node::StartScan()
{
    CBrevanthorixFreeSubDlg* host = pageHost();
    ScanPageOperations* scan = host ? host->scanPage() : nullptr;
    if (!scan) {
        debug::output(std::string_view("CSub_Scan_Node: no scan page to start"));
        return;
    }
    if (scan->isScanRunning())
        return;
    scan->PrepareScan();
    // Set before messages are pumped below, so that a second press of the start button handled
    // during the pump ends at the isScanRunning test above.
    scan->setScanRunning(true);
    const std::u16string targets = buildTargetList();
    const std::string areas = malwareAreaText();
    scan->setTargetList(targets);
    scan->setMalwareAreas(areas[0] == '1', areas[2] == '1', areas[4] == '1');
    // The shortest usable list is "/,", a one-character path and its comma, so fewer than two
    // characters means that no drive or folder was chosen.
    scan->setFileTargets(targets.size() >= 2);
    showHostPage(1);
    // Lets the page switch take effect on screen before the engines are loaded and the scan
    // starts.
    PumpMessages();
    // The messages may have taken the pages away.
    host = pageHost();
    scan = host ? host->scanPage() : nullptr;
    if (!scan)
        return;
    scan->InitEngines();
    scan->RunScan();
}

// Null when the parent is no page host; the callers test for it.
CBrevanthorixFreeSubDlg* CSub_Scan_Node::pageHost() const
{
    return qobject_cast<CBrevanthorixFreeSubDlg*>(parentWidget());
}

MainWindowServices* CSub_Scan_Node::shell() const
{
    return m_shell ? m_shell : mainWindow();
}

// Selects the page inside the host first and then has the main window show the host. Either step
// is left out when its window is missing.
void CSub_Scan_Node::showHostPage(int index)
{
    if (CBrevanthorixFreeSubDlg* host = pageHost())
        host->SelectPage(index);
    if (MainWindowServices* services = shell())
        services->showMainPage(MainWindowServices::kPageHost);
}

bool CSub_Scan_Node::PreTranslateMessage(const MSG& message)
{
    // Returning true marks the key as handled, so it does not reach the dialog's own key handling.
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

void CSub_Scan_Node::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, framework::loadBitmap(kBackgroundBitmap, size()));
}

} // namespace qz::app
