// The area of whole library names in the state file, on a stand-in for the
// mapped file in this process: names kept and read back, the move to the
// other half of the pool when the half in use is full, and the rollback of
// an update cut short, which must find every name of its start again.
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/shm.h>

#include "heap/lock.h"
#include "registry/registry.h"
#include "shm/journal.h"
#include "shm/names.h"

namespace {

using grebe::kNameHalfBytes;

class StateNames : public ::testing::Test {
protected:
    void SetUp() override {
        void *m = mmap(nullptr, grebe::kStateMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        map_ = static_cast<char *>(m);
        *reinterpret_cast<uint32_t *>(map_) = GREBE_MAGIC_VALID;
        saved_ = grebe_sm_state_hdr;
        grebe_sm_state_hdr = map_;
        grebe::journal_attach(map_);
        h_ = grebe::state_record(1);
        h_->ntypes = h_->max_types = GREBE_MAX_TYPES;
        names_ = g_tree_new(grebe_libname_compare_func);
    }
    void TearDown() override {
        my_gtree_destroy(names_);
        grebe::journal_attach(nullptr);
        grebe_sm_state_hdr = saved_;
        munmap(map_, grebe::kStateMapBytes);
    }

    // Gives type t to `name` (in the tree and in the type entry).
    void name_type(uint32_t t, const std::string &name) {
        if (auto *old = static_cast<grebe_info *>(g_tree_lookup(names_, by_type(t)))) {
            g_tree_remove(names_, old->name);
            grebe_info_free(old);
        }
        grebe_info tmpl{0, 0, static_cast<int32_t>(t), const_cast<char *>(name.c_str())};
        grebe_info *rec = grebe_grebe_info_dup(&tmpl);
        ASSERT_NE(rec, nullptr);
        g_tree_insert(names_, rec->name, rec);
        memset(h_->types[t].name, 0, sizeof h_->types[t].name);
        grebe::copy_type_name(&h_->types[t], name.c_str());
        grebe::set_type_index(&h_->types[t], t);
        names_of_[t] = name;
    }
    const char *by_type(uint32_t t) { return names_of_.count(t) ? names_of_[t].c_str() : ""; }

    void sync() { grebe::state_names_sync(names_, h_); }
    std::string kept(uint32_t t) {
        const char *n = grebe::state_name_of(t, h_->types[t].name);
        return n ? n : "";
    }
    const grebe::NamesArea &area() const {
        return *reinterpret_cast<const grebe::NamesArea *>(map_ + grebe::kNamesOffset);
    }

    // A name of 400 characters whose first 52 are those of every other.
    static std::string long_name(char round, uint32_t t) {
        std::string n = "[r-xp]/opt/vendor tools/" + std::string(40, 'p') + "/";
        n += std::string(400 - n.size() - 8, round);
        char tail[9];
        snprintf(tail, sizeof tail, "%08u", t);
        return n + tail;
    }

    char *map_ = nullptr;
    void *saved_ = nullptr;
    grebe_hdl *h_ = nullptr;
    GTree *names_ = nullptr;
    std::map<uint32_t, std::string> names_of_;
};

constexpr uint32_t kCount = 500;  // 500 names of 401 bytes: most of a half, not two rounds

TEST_F(StateNames, KeptWholeAndMovedToTheOtherHalfWhenFull) {
    static_assert(kCount * 401 < kNameHalfBytes && 2 * kCount * 401 > kNameHalfBytes);
    grebe::sm_lock();
    for (uint32_t t = 0; t < kCount; ++t) name_type(t, long_name('a', t));
    sync();
    grebe::sm_unlock();
    for (uint32_t t = 0; t < kCount; ++t) ASSERT_EQ(kept(t), long_name('a', t)) << t;
    EXPECT_EQ(area().head.half, 0u);

    // New names for every number: they do not fit after the old ones, so
    // they move to the other half.
    grebe::sm_lock();
    for (uint32_t t = 0; t < kCount; ++t) name_type(t, long_name('b', t));
    sync();
    grebe::sm_unlock();
    EXPECT_EQ(area().head.half, 1u);
    EXPECT_EQ(area().head.used, kCount * 401);
    for (uint32_t t = 0; t < kCount; ++t) ASSERT_EQ(kept(t), long_name('b', t)) << t;

    // A name that is no longer a record's leaves an empty slot, also when
    // its entry still reads alike.
    grebe::sm_lock();
    auto *gone = static_cast<grebe_info *>(g_tree_lookup(names_, by_type(7)));
    ASSERT_NE(gone, nullptr);
    g_tree_remove(names_, gone->name);
    grebe_info_free(gone);
    names_of_.erase(7);
    sync();
    grebe::sm_unlock();
    EXPECT_EQ(kept(7), "");
    EXPECT_EQ(area().slots[7].len, 0u);
}

TEST_F(StateNames, AnUpdateCutShortFindsTheNamesOfItsStart) {
    grebe::sm_lock();
    for (uint32_t t = 0; t < kCount; ++t) name_type(t, long_name('a', t));
    sync();
    grebe::sm_unlock();

    // One update moves the names to the other half and then needs room
    // again: it may not move back into the half its rollback returns to,
    // so the names that do not fit are not kept (their slots are empty,
    // never a name of another library).
    grebe::sm_lock();
    grebe::journal_save_record(h_);  // as a setup does before it renames entries
    for (uint32_t t = 0; t < kCount; ++t) name_type(t, long_name('b', t));
    sync();
    EXPECT_EQ(area().head.half, 1u);
    for (uint32_t t = 0; t < kCount; ++t) name_type(t, long_name('c', t));
    sync();
    EXPECT_EQ(area().head.half, 1u);
    uint32_t now = 0;
    for (uint32_t t = 0; t < kCount; ++t) {
        std::string k = kept(t);
        if (k.empty()) continue;
        EXPECT_EQ(k, long_name('c', t)) << t;
        now++;
    }
    EXPECT_GT(now, 0u);
    EXPECT_LT(now, kCount);

    // Killed here: the journal returns the entries and the area to the
    // update's start.
    EXPECT_EQ(grebe::journal_recover(map_), 1);
    grebe::sm_unlock();
    EXPECT_EQ(area().head.half, 0u);
    for (uint32_t t = 0; t < kCount; ++t) ASSERT_EQ(kept(t), long_name('a', t)) << t;
}

TEST_F(StateNames, ANameThatDisagreesWithItsEntryIsNotUsed) {
    grebe::sm_lock();
    name_type(3, long_name('a', 3));
    name_type(4, "[r-xp]/lib/short.so");
    name_type(5, "[r-xp]" + std::string(grebe::kNameMaxLen, 'z'));
    sync();
    grebe::sm_unlock();
    EXPECT_EQ(kept(3), long_name('a', 3));
    EXPECT_EQ(kept(4), "[r-xp]/lib/short.so");
    EXPECT_EQ(kept(5), "");  // too long to keep
    // Entry 4 renamed behind the area's back (a writer that knows nothing
    // of it), entry 3 given a name that agrees in 52 characters only.
    grebe::copy_type_name(&h_->types[4], "[r-xp]/lib/other.so");
    EXPECT_EQ(kept(4), "");
    memcpy(h_->types[3].name, "[r-xp]/elsewhere", 17);
    EXPECT_EQ(kept(3), "");
    EXPECT_EQ(grebe::state_name_of(GREBE_MAX_TYPES, ""), nullptr);
}

}  // namespace
