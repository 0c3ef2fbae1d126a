// The advertisement area against a local HTTP server: the page shown as rich text with its
// image, scripts and event handlers taken out, links opened only when http(s), the offline
// picture; screenshots of both.

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "app/ui/shell/advertisement_view.h"
#include "framework/theme_library.h"
#include "tests/framework/screenshot.h"
#include "tests/support/local_http_server.h"

namespace qz::app {
namespace {

// Builds the banner in memory, so the test needs no image file. Its size, 180 by 90, is what the
// page test later looks for in the view.
std::string pngBytes()
{
    QImage image(180, 90, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so it is filled before anything is drawn.
    image.fill(QColor(0x2B, 0x6C, 0xD8));
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("PC 최적화"));
    // Ends the painting before the image is encoded; the painter itself would live until the
    // function returns.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage can save only to a device that is already open for writing.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Holds one of each thing the view must tell apart: a script that would write text, an event
// handler, an image with a relative address, and links that are absolute, javascript: and
// relative.
const char* const kPage =
    "<html><head><meta charset=\"utf-8\"><script>document.write('SCRIPTED')</script></head>"
    "<body onload=\"evil()\"><p><b>브레반토릭스 공지</b></p><img src=\"/banner.png\">"
    "<p><a href=\"https://www.example.org/offer\">자세히 보기</a></p>"
    "<p><a href=\"javascript:alert(1)\">bad</a> <a href=\"/local\">relative</a></p>"
    "</body></html>";

// The server is declared before the view and so outlives it; a request still under way when the
// view is destroyed has a server to talk to.
class AdvertisementViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void)framework::loadThemeLibrary();
        // Links land in m_opened instead of a browser, which lets the tests compare what would
        // have been opened.
        m_view.setLinkOpener([this](const QString& link) { m_opened << link; });
        // The request for /hang has to give up before waitForPage does, or the offline test would
        // stop at its assertion.
        m_view.setLimits({500, 2000, 3});
        m_view.show();
    }
    test::LocalServer m_server{{{"/ad", test::httpOk(kPage)},
                                {"/banner.png", test::httpOk(pngBytes())},
                                {"/hang", "HANG"}}};
    CAdvertisementView m_view;
    QStringList m_opened;
};

TEST_F(AdvertisementViewTest, ShowsThePageWithItsImageAndWithoutItsScripts)
{
    // Starts as the opposite of what is expected, so a signal that never comes fails the test. The
    // offline test starts with true for the same reason.
    bool shown = false;
    QObject::connect(&m_view, &CAdvertisementView::pageShown, [&](bool ok) { shown = ok; });
    m_view.navigate(QString::fromStdString(m_server.base() + "/ad"));
    // True means only that loading has ended, which it also does for a bad address; success is
    // what pageShown reports.
    ASSERT_TRUE(m_view.waitForPage(5000));
    EXPECT_TRUE(shown);
    const QString plain = m_view.toPlainText();
    EXPECT_TRUE(plain.contains(QStringLiteral("브레반토릭스 공지"))) << plain.toStdString();
    EXPECT_FALSE(plain.contains(QStringLiteral("SCRIPTED")));
    EXPECT_FALSE(m_view.toHtml().contains(QStringLiteral("evil")));
    // The page names the image as "/banner.png", but the view is asked for it by its full address
    // on the server.
    const QVariant image =
        m_view.loadResource(QTextDocument::ImageResource,
                            QUrl(QString::fromStdString(m_server.base() + "/banner.png")));
    EXPECT_EQ(image.value<QImage>().size(), QSize(180, 90));
    EXPECT_FALSE(
        qz::test::saveScreenshot(m_view, QStringLiteral("advertisement_online")).isEmpty());

    // Links: http(s) opened, a relative one resolved on the page's server, scripts never.
    for (const char* link : {"https://www.example.org/offer", "javascript:alert(1)", "#", "/local"})
        emit m_view.anchorClicked(QUrl(QString::fromUtf8(link)));
    // Two of the four clicks are opened, in the order of clicking; "#" and the script link leave
    // no entry.
    EXPECT_EQ(m_opened, (QStringList{QStringLiteral("https://www.example.org/offer"),
                                     QString::fromStdString(m_server.base() + "/local")}));
}

TEST_F(AdvertisementViewTest, OfflineShowsThePictureAndBadAddressesShowNothing)
{
    m_view.showOffline();
    EXPECT_TRUE(m_view.isOffline());
    EXPECT_FALSE(
        qz::test::saveScreenshot(m_view, QStringLiteral("advertisement_offline")).isEmpty());
    // Three ways to fail: a scheme that is refused, a path the server has no answer for, and a
    // server that never answers.
    for (const std::string& address : {std::string("file:///etc/passwd"),
                                       m_server.base() + "/missing", m_server.base() + "/hang"}) {
        bool shown = true;
        auto connection =
            QObject::connect(&m_view, &CAdvertisementView::pageShown, [&](bool ok) { shown = ok; });
        m_view.navigate(QString::fromStdString(address));
        ASSERT_TRUE(m_view.waitForPage(5000)) << address;
        EXPECT_FALSE(shown) << address;
        EXPECT_TRUE(m_view.toPlainText().trimmed().isEmpty()) << address;
        // The lambda refers to this round's shown, so it must be disconnected before that variable
        // goes out of scope.
        QObject::disconnect(connection);
    }
}

TEST(SanitisedPage, TakesOutWhatWouldRun)
{
    // Mixes single quotes, missing quotes and a tag in capitals, so the clean-up cannot rely on
    // one way of writing HTML.
    const QString page = sanitisedPage(QStringLiteral(
        "<p onclick='x()'>a</p><SCRIPT type=x>b()</SCRIPT><iframe src=x></iframe>"
        "<a href=\"javascript:y()\">c</a><img src=\"file:///etc/passwd\"><form><input></form>"));
    // "b()" is the script's body: it has to go together with its tags, or it would show up as
    // text.
    for (const char* gone : {"onclick", "b()", "iframe", "javascript", "file:", "input", "form"})
        EXPECT_FALSE(page.contains(QString::fromUtf8(gone), Qt::CaseInsensitive)) << gone;
    // Only the attribute goes, while the element and its text stay. The link likewise keeps its
    // text "c" without the script address.
    EXPECT_TRUE(page.contains(QStringLiteral(">a</p>")));
    EXPECT_TRUE(page.contains(QStringLiteral(">c</a>")));
}

} // namespace
} // namespace qz::app
