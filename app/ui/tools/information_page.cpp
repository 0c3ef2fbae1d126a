/*
 * Gathers facts about the PC on a worker thread and shows them once they are complete.
 * OnInitDialog reads the screen data on the window thread, starts the worker and returns at once,
 * so the page first appears with empty value labels. The worker fills a shared Collected object
 * and posts show back to the window thread, the only place where the widgets are touched. The
 * destructor waits for the worker, so closing the page early can take as long as the collection
 * still needs.
 */
#include "app/ui/tools/information_page.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTreeWidget>

#include "app/ui/shell/brevanthorix_app.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::app {
namespace {

const QString kTextFace = QStringLiteral("굴림");
// These texts carry the same " : " prefix that valueText puts before a real value, so both kinds
// line up.
const QString kNoInformation = QStringLiteral(" : 정보 없음");
const QString kNoName = QStringLiteral(" : 이름 없음");

QLabel* label(QWidget* parent, const QString& text)
{
    auto* line = new QLabel(text, parent);
    line->setFont(framework::windowsFont(kTextFace, 12, false));
    line->setTextFormat(Qt::PlainText);
    return line;
}

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// Only an absent value gives the missing text, which is returned as it stands because it has its
// own prefix. A value of "desk" becomes " : desk".
QString valueText(const std::optional<std::string>& value, const QString& missing)
{
    return value ? QStringLiteral(" : ") + QString::fromStdString(*value) : missing;
}

} // namespace

// Carries the results from the worker to the window thread. It needs no lock: the worker stops
// writing before it posts show, and only show reads it afterwards. Shared ownership keeps it alive
// across that handover.
struct CSub_Information::Collected
{
    pcinfo::CMyPcInformation information;
    std::optional<std::string> user;
    std::optional<std::string> computer;
    std::optional<std::string> address;
    explicit Collected(pcinfo::Sources sources) : information(std::move(sources)) {}
};

CSub_Information::CSub_Information(QWidget* parent, pcinfo::Sources sources)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_sources(std::move(sources))
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    placeControl(0, label(this, QStringLiteral("[기본 정보]")), QRect(5, 3, 120, 14));
    placeControl(0, label(this, QStringLiteral("사용자 이름")), QRect(5, 18, 65, 14));
    placeControl(0, label(this, QStringLiteral("컴퓨터 이름")), QRect(5, 33, 65, 14));
    placeControl(0, label(this, QStringLiteral("로컬 아이피")), QRect(5, 48, 65, 14));
    placeControl(0, label(this, QStringLiteral("[메모리 정보]")), QRect(215, 3, 120, 14));
    placeControl(0, label(this, QStringLiteral("메모리 정보")), QRect(215, 18, 70, 14));
    placeControl(0, label(this, QStringLiteral("여유량(%)")), QRect(215, 33, 70, 14));
    placeControl(0, label(this, QStringLiteral("OS 정보")), QRect(5, 68, 120, 14));
    // Value labels get an id because show finds them by it; the captions above have id 0 and keep
    // their text.
    placeControl(kUserId, label(this, {}), QRect(70, 18, 125, 14));
    placeControl(kComputerId, label(this, {}), QRect(70, 33, 125, 14));
    placeControl(kLocalIpId, label(this, {}), QRect(70, 48, 125, 14));
    placeControl(kEditionId, label(this, {}), QRect(20, 83, 300, 14));
    placeControl(kMemoryId, label(this, {}), QRect(285, 18, 125, 14));
    placeControl(kFreeId, label(this, {}), QRect(285, 33, 125, 14));

    m_tree = new QTreeWidget(this);
    m_tree->setHeaderHidden(true);
    m_tree->setIconSize(QSize(16, 16));
    m_tree->setFont(framework::windowsFont(kTextFace, 12, false));
    m_tree->setCursor(Qt::PointingHandCursor);
    placeControl(kTreeId, m_tree, QRect(1, 110, 408, 149));
}

// Destroying a std::thread that is still joinable ends the process. Joining in the body also keeps
// the page a complete object while the worker may still be posting to it.
CSub_Information::~CSub_Information()
{
    if (m_worker.joinable())
        m_worker.join();
}

// Must run only once per page: assigning a new thread to m_worker while it is joinable would end
// the process.
bool CSub_Information::OnInitDialog()
{
    if (auto* application = theApp())
        application->trace("CSub_Information", "OnInitDialog()", 0);
    pcinfo::Display display;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Geometry is in device-independent pixels, so it is scaled to real ones: 1280 x 720 at a
        // ratio of 1.5 gives 1920 x 1080. Adding 0.5 below rounds the refresh rate, so 59.94
        // becomes 60. Without a screen, display keeps its defaults.
        const QSize pixels = screen->geometry().size() * screen->devicePixelRatio();
        display = {pixels.width(), pixels.height(), screen->depth(),
                   static_cast<int>(screen->refreshRate() + 0.5)};
    }
    // The collection reads many files and may ask CUPS and the name service: off this thread.
    auto collected = std::make_shared<Collected>(m_sources);
    const QPointer<CSub_Information> self(this);
    m_worker = std::thread([collected, display, self, this] {
        // Read once, so the lines before and after the collection appear together or not at all.
        const bool tracing = theApp() && theApp()->debugFlag();
        if (tracing)
            debug::output("CMyPcInformation - 들어간다");
        collected->information.collect(display);
        if (tracing)
            debug::output("CMyPcInformation - 나왔다.");
        collected->user = pcinfo::userName();
        collected->computer = pcinfo::computerName();
        collected->address = pcinfo::localAddress();
        // The queued call runs in the thread the page belongs to, as Qt requires for widgets. The
        // QPointer is tested there, in case the page has gone by then.
        QMetaObject::invokeMethod(
            this,
            [self, collected] {
                if (self)
                    self->show(collected);
            },
            Qt::QueuedConnection);
    });
    return CDialogBase::OnInitDialog();
}

// Runs on the window thread after the worker has finished writing.
void CSub_Information::show(std::shared_ptr<Collected> collected)
{
    const pcinfo::PcInformationRecord& record = collected->information.record();
    SetDlgItemText(kUserId, valueText(collected->user, kNoInformation));
    SetDlgItemText(kComputerId, valueText(collected->computer, kNoName));
    SetDlgItemText(kLocalIpId, valueText(collected->address, kNoInformation));
    SetDlgItemText(kEditionId, Q(record.edition));
    SetDlgItemText(kMemoryId, QStringLiteral(" : ") + Q(record.memory));
    const auto& memory = collected->information.memory();
    SetDlgItemText(kFreeId,
                   memory ? QStringLiteral(" : %1%").arg(memory->freePercent) : kNoInformation);

    m_tree->clear();
    // A std::function is used because the lambda has to call itself. It adds a node before its
    // children, and all levels below a section share the section's icon.
    const std::function<void(QTreeWidgetItem*, const pcinfo::TreeNode&, const QIcon&)> add =
        [&](QTreeWidgetItem* parent, const pcinfo::TreeNode& node, const QIcon& icon) {
            auto* item = new QTreeWidgetItem(parent, QStringList{Q(node.text)});
            item->setIcon(0, icon);
            for (const pcinfo::TreeNode& child : node.children)
                add(item, child, icon);
        };
    QTreeWidgetItem* first = nullptr;
    for (const pcinfo::TreeSection& section : pcinfo::informationTree(collected->information)) {
        const QIcon icon = framework::loadIcon(section.icon);
        auto* top = new QTreeWidgetItem(m_tree, QStringList{Q(section.title)});
        top->setIcon(0, icon);
        for (const pcinfo::TreeNode& line : section.lines)
            add(top, line, icon);
        top->setExpanded(section.expanded);
        if (!first)
            first = top;
    }
    // Brings the first section to the top of the view; there is none if the tree came back empty.
    if (first)
        m_tree->scrollToItem(first, QAbstractItemView::PositionAtTop);
    // Set last, so filled() means that both the labels and the tree are complete.
    m_filled = true;
}

bool CSub_Information::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
