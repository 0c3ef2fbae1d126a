#pragma once
// The advertisement area of the page host (200 x 260): the page of the current advertisement
// record, fetched with libcurl and shown read-only as rich text (an HTML subset: no scripts, no
// forms, images fetched with a size cap), its links opened in the user's browser; the offline
// picture (bitmap 229) while there is no connection. No browser engine: a web engine would bring
// a second network stack, a sandbox and script execution into the front end for one small box.

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QPixmap>
#include <QTextBrowser>
#include <QUrl>

#include "app/notices.h"

namespace qz::app {

class CAdvertisementView : public QTextBrowser
{
    Q_OBJECT

public:
    static constexpr QSize kSize{200, 260};
    static constexpr int kOfflineBitmap = 229;
    static constexpr std::size_t kMaxPageBytes = 256 * 1024;
    static constexpr std::size_t kMaxImageBytes = 512 * 1024;
    static constexpr int kMaxImages = 8;

    // Opens a link; only http and https links reach it.
    using LinkOpener = std::function<void(const QString& link)>;

    explicit CAdvertisementView(QWidget* parent = nullptr);
    ~CAdvertisementView() override;

    void setLinkOpener(LinkOpener opener) { m_opener = std::move(opener); }
    void setLimits(const notices::FetchLimits& limits) { m_limits = limits; }

    // Fetches address in the background and shows it when it came; a failure or an address other
    // than http(s) shows nothing. pageShown() says when it is done.
    void navigate(const QString& address);
    // Shows the offline picture instead of a page.
    void showOffline();
    bool isOffline() const { return m_offline; }
    const QString& address() const { return m_address; }

    // Waits (pumping events) until the last navigation ended; tests.
    bool waitForPage(int timeoutMs);

    // Images only from what came with the page; the offline picture for "qz:".
    QVariant loadResource(int type, const QUrl& name) override;

signals:
    void pageShown(bool ok);

private:
    struct Fetched;
    void present(const Fetched& fetched);

    LinkOpener m_opener;
    notices::FetchLimits m_limits;
    QString m_address;
    bool m_offline = false;
    bool m_pending = false;
    unsigned m_generation = 0;
    std::map<QUrl, QByteArray> m_images;
    struct Fetch
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Fetch> m_fetches;
};

// The HTML of a page with what the view does not run taken out (script, style, iframe, object,
// embed, form elements, event attributes, javascript: addresses).
QString sanitisedPage(const QString& html);

} // namespace qz::app
