// The demo's shared-memory queue read back after damage: whatever the
// damage to the links, the counts or the notes, the queue is not resumed,
// nothing unchecked is followed, and the drain leaves it alone.  Each case
// runs in a process of its own (the heap directory is read once per
// process).
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../common/harness.h"

extern "C" {
#include "queue.h"
}

namespace {

// What the parent learns of one child run. The status is in the raw form that wait() gives, so
// tests take it apart with WIFEXITED and WEXITSTATUS; out holds the text they search.
struct Outcome {
    int status;
    std::string out;
};

// Builds, saves, damages, resumes and drains a queue, all inside the child; the parent judges the
// run only by its status and printed text.
Outcome run_queue(const std::function<void(demo_queue_head *)> &damage) {
    harness::ScratchDir dir("grebe-queue-test");
    // A status of -1 has all its low bits set, so WIFEXITED is false and the caller's first
    // assertion fails, printing this text.
    if (!dir.ok()) return {-1, "no temporary directory"};
    harness::Options opts;
    opts.env = {{"SHHEAP_DIR", dir.path()}};
    harness::Result r = harness::run_function(opts, [&] {
        // Each setup step returns its own non-zero code, so a failed run shows which step stopped
        // it.
        if (demo_queue_open() != 0) return 3;
        // Three rounds of the demo's work: 27 messages, 3 notes.
        for (int i = 0; i < 3; ++i)
            if (demo_queue_push(12) != 0) return 4;
        FILE *f = tmpfile();
        if (!f || demo_queue_save(f) != 0) return 5;
        rewind(f);
        // The damage has to fall between save and resume: the file is then written from the intact
        // queue, and only the live structure is altered.
        damage(demo_queue_head_get());
        int resumed = demo_queue_resume(f);
        // Drain is called even after resume has failed, since the damaged cases must see it refuse
        // as well.
        int drained = demo_queue_drain();
        printf("{resume:%d drain:%d}", resumed, drained);
        return 0;
    });
    Outcome o{r.status, r.out};
    std::string path = dir.path();
    if (!dir.remove()) ADD_FAILURE() << "could not remove " << path;
    return o;
}

// Counts from zero, so nth(h, 0) is the first message. There is no null check: n must stay below
// the 27 queued messages, and the links up to it must still be intact.
demo_message *nth(demo_queue_head *h, int n) {
    demo_message *m = h->first;
    while (n-- > 0) m = m->next;
    return m;
}

TEST(DemoQueue, IntactQueueIsResumedAndDrained) {
    Outcome o = run_queue([](demo_queue_head *) {});
    ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status << "\n" << o.out;
    EXPECT_NE(o.out.find("27 of 27 messages readable, 3 notes"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Demo Queue now counts 0 live blocks"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("{resume:0 drain:0}"), std::string::npos) << o.out;
}

TEST(DemoQueue, DamagedQueueIsNeitherFollowedNorDrained) {
    // Every case makes a single assignment to an otherwise intact queue, so a failure points at
    // one kind of damage. The huge values sit just below 2^32: in 32 bits, 0xFFFFFFF8 + 8 wraps to
    // 0.
    struct Case {
        const char *what;
        std::function<void(demo_queue_head *)> damage;
    } cases[] = {
        {"next link outside the heap", [](demo_queue_head *h) { nth(h, 1)->next = reinterpret_cast<demo_message *>(0x1234); }},
        {"next link inside the heap, not a block",
         [](demo_queue_head *h) { nth(h, 1)->next = reinterpret_cast<demo_message *>(reinterpret_cast<char *>(nth(h, 3)) + 4); }},
        {"next link back to the first message", [](demo_queue_head *h) { nth(h, 5)->next = h->first; }},
        {"last message links on", [](demo_queue_head *h) { h->last->next = h->first; }},
        {"first message lost", [](demo_queue_head *h) { h->first = nullptr; }},
        {"message count too large", [](demo_queue_head *h) { h->count = 0xFFFFFFF0u; }},
        {"message count too small", [](demo_queue_head *h) { h->count = 3; }},
        {"message length past the segment", [](demo_queue_head *h) { nth(h, 2)->len = 0xFFFFFFF8u; }},
        {"message length past its block", [](demo_queue_head *h) { nth(h, 2)->len += 200; }},
        {"note count too large", [](demo_queue_head *h) { h->nnotes = 1000; }},
        {"note pointer outside the heap", [](demo_queue_head *h) { h->notes[1] = reinterpret_cast<char *>(0x10); }},
        {"note pointer names a message", [](demo_queue_head *h) { h->notes[0] = reinterpret_cast<char *>(nth(h, 4)); }},
        {"head magic gone", [](demo_queue_head *h) { h->magic = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run_queue(c.damage);
        // A crash or a failed setup step ends the whole test here, while the expectations below
        // let the remaining cases run.
        ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << "status " << o.status << (WIFSIGNALED(o.status) ? " (killed by a signal)" : "") << "\n" << o.out;
        EXPECT_NE(o.out.find("could not be resumed"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("{resume:-1 drain:-1}"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("drained the queue"), std::string::npos) << o.out;
    }
}

}  // namespace
