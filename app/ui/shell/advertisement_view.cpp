/*
 * Fetches a web page and the images it names on a worker thread, strips what must not run, and
 * shows the result as rich text in the GUI thread. navigate() starts a thread that fills one
 * Fetched record and posts it back to present(), which stores the images and sets the HTML; the
 * browser then asks loadResource() for each picture. A generation counter ties each result to the
 * navigation that started it, so late results are dropped. Apart from the done flag of each fetch,
 * the view's members are touched only by the GUI thread.
 */
#include "app/ui/shell/advertisement_view.h"

#include <atomic>
#include <memory>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRegularExpression>
#include <QTextDocument>

#include "framework/resources.h"
#include "platform/text.h"

namespace qz::app {

struct CAdvertisementView::Fetched
{
    // Value of m_generation when the fetch began; present() compares the two.
    unsigned generation = 0;
    bool ok = false;
    QString html;
    QUrl base;
    // Keyed by the address resolved against base, the same key loadResource() builds when it looks
    // a picture up.
    std::map<QUrl, QByteArray> images;
};

namespace {

// Only the first 1024 bytes are searched, and "utf-8" anywhere in them counts, not just in a
// charset declaration.
QString pageText(const std::string& bytes)
{
    // The page may name UTF-8; otherwise it is 8-bit text in the code page of the platform layer.
    const QString head = QString::fromLatin1(bytes.data(), qMin<qsizetype>(bytes.size(), 1024));
    if (head.contains(QStringLiteral("utf-8"), Qt::CaseInsensitive))
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QString::fromStdU16String(text::fromAnsi(bytes));
}

// Addresses come in page order and repeats are kept, so a page that names one picture nine times
// uses up all eight places with it.
std::vector<QUrl> imageAddresses(const QString& html, const QUrl& base)
{
    std::vector<QUrl> out;
    static const QRegularExpression image(
        QStringLiteral("<img\\b[^>]*\\bsrc\\s*=\\s*[\"']?([^\"'\\s>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    for (auto it = image.globalMatch(html); it.hasNext();) {
        const QUrl url = base.resolved(QUrl(it.next().captured(1)));
        if (notices::isWebLink(url.toString().toStdU16String()))
            out.push_back(url);
        if (out.size() >= static_cast<std::size_t>(CAdvertisementView::kMaxImages))
            break;
    }
    return out;
}

} // namespace

QString sanitisedPage(const QString& html)
{
    QString page = html;
    static const QRegularExpression blocks(
        QStringLiteral("<(script|style|iframe|object|embed|applet|form|noscript)\\b.*?</\\1\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression singles(
        QStringLiteral("</?(script|style|iframe|object|embed|applet|form|input|button|select|"
                       "textarea|meta|link|base)\\b[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression events(
        QStringLiteral("\\s+on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression scripted(
        QStringLiteral(
            "(href|src)\\s*=\\s*([\"']?)\\s*(javascript|vbscript|data|file):[^\"'>\\s]*\\2"),
        QRegularExpression::CaseInsensitiveOption);
    // Blocks go first, contents included: if the single tags went first, the script text between
    // them would stay behind as visible text.
    page.remove(blocks);
    page.remove(singles);
    page.remove(events);
    // href="javascript:go()" becomes href="#", a relative URL with an empty path, which the click
    // handler ignores.
    page.replace(scripted, QStringLiteral("\\1=\"#\""));
    return page;
}

CAdvertisementView::CAdvertisementView(QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    // With both kinds of link opening off, a click only emits anchorClicked, and the handler below
    // decides what happens.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resize(kSize);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.isRelative() && url.path().isEmpty())
            return; // a place in the page itself (or a link taken out)
        // A relative link is resolved against the page's address: more.html on a page at
        // /news/today.html gives /news/more.html.
        const QString link =
            url.isRelative() ? QUrl(m_address).resolved(url).toString() : url.toString();
        if (m_opener && notices::isWebLink(link.toStdU16String()))
            m_opener(link);
    });
}

// Blocks until each thread has ended, because destroying a joinable std::thread terminates the
// program. A result still queued by then finds its QPointer null.
CAdvertisementView::~CAdvertisementView()
{
    // A fetch ends within its time limits; what it brings is dropped.
    for (Fetch& fetch : m_fetches)
        fetch.thread.join();
}

void CAdvertisementView::showOffline()
{
    // Makes any fetch still running stale, so its page cannot replace the offline picture later.
    ++m_generation;
    m_pending = false;
    m_offline = true;
    m_address.clear();
    clear();
    setHtml(QStringLiteral("<img src=\"qz:offline\" width=\"%1\" height=\"%2\">")
                .arg(kSize.width())
                .arg(kSize.height()));
    document()->setDocumentMargin(0);
}

void CAdvertisementView::navigate(const QString& address)
{
    // Counted up before the address is checked, so even a refused address cancels the page under
    // way.
    const unsigned generation = ++m_generation;
    // Finished fetches are let go; at most the ones still running stay.
    std::erase_if(m_fetches, [](Fetch& fetch) {
        // The flag is the thread's last act, so the join below hardly waits.
        if (!*fetch.done)
            return false;
        fetch.thread.join();
        return true;
    });
    m_offline = false;
    m_address = address;
    clear();
    if (!notices::isWebLink(address.toStdU16String())) {
        m_pending = false;
        // Emitted before navigate() returns, unlike the result of a real fetch, which arrives
        // through the event loop.
        emit pageShown(false);
        return;
    }
    m_pending = true;
    notices::FetchLimits pageLimits = m_limits;
    pageLimits.maxBytes = kMaxPageBytes;
    pageLimits.needLength = false;
    QPointer<CAdvertisementView> self(this);
    const std::string url = address.toStdString();
    // The fetch may take up to its time limit: never on the window's thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([self, url, pageLimits, generation, done] {
        auto fetched = std::make_shared<Fetched>();
        fetched->generation = generation;
        const notices::FetchResult page = notices::fetch(url, pageLimits);
        if (page.ok) {
            fetched->ok = true;
            fetched->base = QUrl(QString::fromStdString(url));
            fetched->html = sanitisedPage(pageText(page.body));
            notices::FetchLimits imageLimits = pageLimits;
            imageLimits.maxBytes = kMaxImageBytes;
            for (const QUrl& image : imageAddresses(fetched->html, fetched->base)) {
                const notices::FetchResult bytes =
                    notices::fetch(image.toString().toStdString(), imageLimits);
                // An incomplete image is left out, whereas the page itself needs only ok.
                if (bytes.ok && !bytes.cut)
                    fetched->images[image] = QByteArray::fromStdString(bytes.body);
            }
        }
        // Posted to qApp, since the view may be gone by now; self is tested only in the GUI
        // thread. A failed fetch is posted too, or m_pending would stay set.
        QMetaObject::invokeMethod(
            qApp,
            [self, fetched] {
                if (self)
                    self->present(*fetched);
            },
            Qt::QueuedConnection);
        *done = true;
    });
    m_fetches.push_back({std::move(thread), std::move(done)});
}

void CAdvertisementView::present(const Fetched& fetched)
{
    if (fetched.generation != m_generation)
        return; // a later navigation or the offline picture came first
    m_pending = false;
    // Must be in place before setHtml(), whose images are looked up here. After a failure the map
    // is empty and the view stays blank, as navigate() cleared it.
    m_images = fetched.images;
    if (fetched.ok) {
        document()->setBaseUrl(fetched.base);
        setHtml(fetched.html);
    }
    emit pageShown(fetched.ok);
}

QVariant CAdvertisementView::loadResource(int type, const QUrl& name)
{
    if (type == QTextDocument::ImageResource && name.scheme() == QStringLiteral("qz"))
        return framework::loadBitmap(kOfflineBitmap, kSize).toImage();
    if (type == QTextDocument::ImageResource) {
        const QUrl url = document()->baseUrl().resolved(name);
        const auto found = m_images.find(url);
        if (found != m_images.end()) {
            QImage image;
            if (image.loadFromData(found->second))
                return image;
        }
        // Only images fetched with the page are shown: nothing is fetched on the window's thread.
        return {};
    }
    // An empty answer keeps the base class from looking for the style sheet itself.
    if (type == QTextDocument::StyleSheetResource)
        return {};
    return QTextBrowser::loadResource(type, name);
}

// Events must be pumped because present(), which clears m_pending, arrives through the event
// queue. True means the navigation ended, even if it failed; false means the time ran out.
bool CAdvertisementView::waitForPage(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_pending && timer.elapsed() < timeoutMs)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return !m_pending;
}

} // namespace qz::app
