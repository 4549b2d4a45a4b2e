// The undo journal as grebe_lock drives it: attaching a journal installs
// the update hooks in the lock, the outermost marker-keeping hold opens an
// update and its release closes it, and a journal taken out of use is
// left alone by later holds.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <grebe/shm.h>

#include "heap/lock.h"
#include "shm/journal.h"

namespace {

class JournalHooks : public ::testing::Test {
protected:
    void SetUp() override {
        void *m = mmap(nullptr, grebe::kStateFileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        map_ = static_cast<char *>(m);
        marker() = GREBE_MAGIC_VALID;
        saved_ = grebe_sm_state_hdr;
    }
    void TearDown() override {
        grebe::journal_attach(nullptr);
        grebe_sm_state_hdr = saved_;
        munmap(map_, grebe::kStateFileBytes);
    }

    uint32_t &marker() { return *reinterpret_cast<uint32_t *>(map_); }
    grebe::JournalHead &head() {
        return *reinterpret_cast<grebe::JournalHead *>(map_ + grebe::kJournalOffset);
    }
    void attach() {
        grebe_sm_state_hdr = map_;
        grebe::journal_attach(map_);
    }

    char *map_ = nullptr;
    void *saved_ = nullptr;
};

TEST_F(JournalHooks, NoneWhileNoJournalIsAttached) {
    grebe::journal_attach(nullptr);
    EXPECT_EQ(grebe::update_open_hook, nullptr);
    EXPECT_EQ(grebe::update_close_hook, nullptr);
    attach();
    EXPECT_NE(grebe::update_open_hook, nullptr);
    EXPECT_NE(grebe::update_close_hook, nullptr);
    grebe::journal_attach(nullptr);
    EXPECT_EQ(grebe::update_open_hook, nullptr);
    EXPECT_EQ(grebe::update_close_hook, nullptr);
}

// The journal is open whenever the marker reads 0, and only the outermost
// release closes it; entries of the update are kept until the next one.
TEST_F(JournalHooks, OutermostHoldOpensAndClosesTheUpdate) {
    attach();
    ASSERT_EQ(head().state, grebe::kJournalClosed);
    grebe::sm_lock();
    EXPECT_EQ(head().state, grebe::kJournalOpen);
    EXPECT_EQ(marker(), 0u);
    uint32_t *word = reinterpret_cast<uint32_t *>(map_ + 8);
    grebe::journal_save(word, 4);
    *word = 7;
    EXPECT_EQ(head().used, sizeof(grebe::JournalEntry) + 4);
    {
        grebe::SmLockGuard nested;
        EXPECT_EQ(head().state, grebe::kJournalOpen);
    }
    EXPECT_EQ(head().state, grebe::kJournalOpen) << "a nested release closed the update";
    EXPECT_EQ(marker(), 0u);
    grebe::sm_unlock();
    EXPECT_EQ(head().state, grebe::kJournalClosed);
    EXPECT_EQ(marker(), GREBE_MAGIC_VALID);
    // The next update starts empty.
    grebe::sm_lock();
    EXPECT_EQ(head().used, 0u);
    grebe::sm_unlock();
}

// A journal taken out of use (a forked child that could not copy the
// state) is not written by later holds.
TEST_F(JournalHooks, DetachedJournalIsLeftAlone) {
    attach();
    grebe::journal_attach(nullptr);
    head().state = 0x12345678u;
    head().used = 99;
    grebe::sm_lock();
    grebe::sm_unlock();
    EXPECT_EQ(head().state, 0x12345678u);
    EXPECT_EQ(head().used, 99u);
}

}  // namespace
