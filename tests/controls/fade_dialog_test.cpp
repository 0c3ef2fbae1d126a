// The fading window base: fades driven by its timer, the observable alpha, the done callback.
#include <vector>

#include <gtest/gtest.h>

#include "controls/fade_dialog.h"
#include "tests/framework/pump.h"

namespace qz::controls {
namespace {

class Fader : public CxFadeDialog
{
public:
    Fader() : CxFadeDialog(900, 40, 20) {}
};

TEST(FadeDialog, FadeInStopsAtItsTarget)
{
    struct Case
    {
        int step, target;
    };
    // Fades start at alpha 0. Steps of 8 land exactly on 240 after 30 ticks; steps of 7 reach 238
    // and would then jump to 245, so the last one must be cut short; 300 overshoots at once.
    const Case cases[] = {{8, 240}, {7, 240}, {300, 255}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Fader fader;
        std::vector<int> seen;
        fader.FadeIn(c.step, 1, c.target);
        EXPECT_EQ(fader.fading(), CxFadeDialog::Fade::In);
        // Samples the alpha at each check. Checks and ticks need not coincide, so values may
        // repeat or be skipped, and only their order is tested.
        ASSERT_TRUE(test::pumpUntil([&] {
            seen.push_back(fader.alpha());
            return !fader.isFading();
        }));
        EXPECT_EQ(fader.alpha(), c.target);
        EXPECT_NEAR(fader.windowOpacity(), c.target / 255.0, 0.01);
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_LE(seen[i - 1], seen[i]);
    }
}

TEST(FadeDialog, FadesOnlyOnItsTimer)
{
    Fader fader;
    // The interval is far longer than the pumping, so alpha may not move yet.
    fader.FadeIn(8, 60000, 240);
    test::pumpUntil([] { return false; }, 20);
    EXPECT_EQ(fader.alpha(), 0);
    EXPECT_TRUE(fader.isFading());
    fader.StopFade();
    EXPECT_FALSE(fader.isFading());
}

TEST(FadeDialog, FadeOutReachesZeroThenRunsDoneOnce)
{
    Fader fader;
    fader.setAlpha(240);
    int done = 0;
    fader.FadeOut(1, 0, [&] {
        ++done;
        EXPECT_EQ(fader.alpha(), 0);
    });
    EXPECT_EQ(done, 0); // never within the call
    ASSERT_TRUE(test::pumpUntil([&] { return done > 0; }));
    // Keeps pumping to give a second, unwanted call time to arrive.
    test::pumpUntil([] { return false; }, 10);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(fader.fading(), CxFadeDialog::Fade::None);
}

TEST(FadeDialog, FadeOutReplacesAFadeInAndMayDestroyTheDialog)
{
    auto* fader = new Fader;
    fader->FadeIn(8, 1, 240);
    bool destroyed = false;
    QObject::connect(fader, &QObject::destroyed, [&] { destroyed = true; });
    // The callback deletes its own dialog, so nothing may touch the dialog after done returns. The
    // flag is watched because the pointer is then dangling.
    fader->FadeOut(50, 1, [fader] { delete fader; });
    ASSERT_TRUE(test::pumpUntil([&] { return destroyed; }));
}

TEST(FadeDialog, AlphaIsKeptInRange)
{
    Fader fader;
    fader.setAlpha(400);
    EXPECT_EQ(fader.alpha(), 255);
    fader.setAlpha(-3);
    EXPECT_EQ(fader.alpha(), 0);
}

} // namespace
} // namespace qz::controls
