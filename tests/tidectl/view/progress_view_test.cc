// The upgrade's progress as people read it: a wait tells how long it has
// lasted and its limit, on a terminal at every redraw and in plain output
// every so often, not at every poll.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tidectl/view/progress_view.h"

namespace tidectl {
namespace {

TEST(ProgressViewTest, TheRebootWaitShowsItsTimeAndLimit) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    ProgressView view(out, false, "A31C24120042");
    for (int64_t ms : {0, 1500, 14000, kProgressWaitLineS * 1000 + 200, kProgressWaitLineS * 1000 + 1700,
                       2 * kProgressWaitLineS * 1000 + 100}) {
        UpgradeProgress p{UpgradePhase::kReboot};
        p.waitedMs = ms;
        p.waitLimitS = 240;
        view.Show(p);
    }
    std::fclose(out);
    const std::string shown(text, size);
    std::free(text);
    const std::string line = "A31C24120042: waiting for the camera to reboot and answer: ";
    EXPECT_EQ(shown, line + "0 s of at most 240 s\n" + line + std::to_string(kProgressWaitLineS) +
                         " s of at most 240 s\n" + line + std::to_string(2 * kProgressWaitLineS) +
                         " s of at most 240 s\n");
}

}  // namespace
}  // namespace tidectl
