// The exported name test of the backend choice, which a launcher asks
// instead of keeping the selecting fragments itself: the same answers as
// the choice the library makes from a program's name (whole-process cases
// in tests/process, BackendChoice).
#include <errno.h>

#include <gtest/gtest.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

namespace {

TEST(BackendName, SelectingFragmentsOfTheShortName) {
    const struct {
        const char *name;
        int tracking;
    } cases[] = {
        {"grebe_host", 0},
        {"host-pyx", 1},
        {"unpyx", 1},  // at the end of a longer word
        {"pyx", 1},
        {"quorad-host", 1},
        {"avelmund", 1},
        {"grebe-pyx", 1},  // the name grebe runs itself under
        {"HOST-PYX", 0},   // a plain, case-sensitive substring test
        {"py", 0},
        {"quora", 0},
        {"velmun", 0},
        {"", 0},
        // A path counts by its last component, as the short name is made
        // from argv[0].
        {"/some/dir/pyx/host", 0},
        {"/some/dir/host/pyx", 1},
        {"./velmund", 1},
        {"pyx/", 0},
        {"/", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grebe_name_selects_tracking(c.name), c.tracking);
    }
    EXPECT_EQ(grebe_name_selects_tracking(nullptr), 0);
}

// This program is tracked by its name; the answer agrees.
TEST(BackendName, AgreesWithThisProgramsChoice) {
    ASSERT_NE(lib_init_done, 0u);
    EXPECT_EQ(grebe_name_selects_tracking(program_invocation_short_name), 1);
    EXPECT_EQ(grebe_name_selects_tracking(program_invocation_name), 1);
}

}  // namespace
