// The updater's window over a scripted update: progress texts, the result, closing rules, and
// screenshots.

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <QApplication>

#include "components/QzFUp/update_window.h"
#include "tests/framework/pump.h"
#include "tests/framework/screenshot.h"

namespace qz::fup {
namespace {

// An update of two databases that waits at the second until the test lets it go on.
struct ScriptedUpdate
{
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Outcome outcome;

    UpdateWindow::Work work()
    {
        return [this](const Progress& progress) {
            progress(0, 2, "main");
            opened.wait();
            progress(1, 2, "daily");
            progress(2, 2, {});
            return outcome;
        };
    }
};

TEST(UpdateWindow, ShowsTheDatabaseBeingFetchedAndTheResult)
{
    ScriptedUpdate update;
    update.outcome.status = Outcome::Status::Updated;
    update.outcome.updatedCount = 2;
    int finished = 0;
    std::int32_t reported = -1;
    UpdateWindow window(
        update.work(),
        [&](const Outcome& outcome) {
            ++finished;
            reported = reportNumber(outcome);
        },
        false);
    window.show();
    window.start();
    ASSERT_TRUE(test::pumpUntil([&] {
        return window.statusText() ==
               QString::fromUtf8("main 데이터베이스를 받고 있습니다... (1/2)");
    })) << window.statusText().toStdString();
    EXPECT_EQ(window.progressValue(), 0);
    test::saveScreenshot(window, "qzfup_progress");
    // A running update is never left half done: closing waits for the end.
    window.close();
    EXPECT_TRUE(window.isVisible());

    update.gate.set_value();
    ASSERT_TRUE(test::pumpUntil([&] { return window.isDone(); }));
    EXPECT_EQ(window.resultText(), QString::fromUtf8("2개의 항목이 업데이트 되었습니다."));
    EXPECT_EQ(window.progressValue(), 100);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reported, 2);
    test::saveScreenshot(window, "qzfup_result");
    window.close();
    EXPECT_FALSE(window.isVisible());
}

// The automatic run with a window closes it by itself after the end; a failure says the old
// databases stay.
TEST(UpdateWindow, TheAutomaticWindowClosesItselfAfterTheEnd)
{
    ScriptedUpdate update;
    update.outcome.status = Outcome::Status::Failed;
    update.outcome.noNetwork = true;
    update.gate.set_value();
    UpdateWindow window(update.work(), {}, true);
    window.show();
    window.start();
    ASSERT_TRUE(test::pumpUntil([&] { return window.isDone(); }));
    EXPECT_EQ(window.resultText(),
              QString::fromUtf8(
                  "업데이트 서버에 연결할 수 없습니다. 기존 데이터베이스를 그대로 사용합니다."));
    test::saveScreenshot(window, "qzfup_no_network");
    EXPECT_TRUE(test::pumpUntil([&] { return !window.isVisible(); }));
}

} // namespace
} // namespace qz::fup
