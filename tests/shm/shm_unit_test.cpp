// The shared-memory registry, its blocks and the pieces of the state file
// step, in a process that has not opted in to restart survival (so its
// handles live in process memory).  The heap is the stand-in library,
// with its segments in a directory of this test process.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <memory>

#include "../common/harness.h"

#include <grebe/attrib.h>
#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>
#include <shheap.h>

#include "registry/registry.h"
#include "shm/state.h"

namespace {

// Heap number passed to the shared-memory calls in these tests. It must not be 0, because 0
// selects the process heap, as the private-library half of ReleasesAfterAResetStopAtZero does.
constexpr uint32_t kHeap = 1;

class HeapDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<harness::ScratchDir>("gshmu");
        ASSERT_TRUE(dir_->ok());
        setenv("SHHEAP_DIR", dir_->path().c_str(), 1);
    }
    void TearDown() override {
        std::string path = dir_->path();
        if (!dir_->remove()) ADD_FAILURE() << "could not remove " << path;
    }

private:
    std::unique_ptr<harness::ScratchDir> dir_;
};
::testing::Environment *const heap_env = ::testing::AddGlobalTestEnvironment(new HeapDirEnvironment);

// Looks up the shared handle in two steps, library identifier to slot and slot to handle. The
// sentinel has to be tested before it is used as an index. The identifier itself is not
// range-checked, so callers must pass one that lies inside libid_slot.
grebe_hdl *sm_registered(uint32_t libid) {
    uint32_t slot = grebe_sm_main_hdl.libid_slot[libid];
    return slot == GREBE_NO_SLOT ? nullptr : grebe_sm_main_hdl.hdl_by_slot[slot];
}

// The built-in library's handle on the process-heap side. Its GR_MEM_GREBE_HDL counter shows
// whether a shared registration took or returned a handle block in process memory. The lookup has
// no sentinel test, so the built-in library must already be registered there.
grebe_hdl *private_builtin() { return grebe_main_hdl.hdl_by_slot[grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE]]; }

// The walk gets no callback and only its return value is used, as the number of blocks. Tests
// compare it before and after a step, so blocks that exist already do not matter.
int heap_blocks() { return shheap_walk(kHeap, nullptr, nullptr); }

// Finds the type under which untyped blocks from this program are counted. sm_malloc books a block
// by its caller's code address, and this function's own address stands for the tests because it
// belongs to the same program. The result indexes the types of the handle registered for library
// 0.
uint32_t own_type() {
    return static_cast<uint32_t>(
        grebe_get_type_for_lib_ip(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&own_type)), 1));
}

// The header ends exactly where the caller's bytes begin, so stepping back one header reaches it.
// The pointer must be one that an allocation call returned, not null and not an address inside the
// block.
const grebe_blk_hdr *hdr(const void *p) { return static_cast<const grebe_blk_hdr *>(p) - 1; }

// Counting stand-ins for the heap functions, installed for one test.
struct FakeHeap {
    // The hooks are plain function pointers and cannot carry an object, so the counter and the
    // failure switch are static. Every FakeHeap shares them, and constructing another one resets
    // both.
    static int calls;
    static bool fail;
    static void *alloc(uint32_t size, uint32_t heap) {
        calls++;
        return fail ? nullptr : __libshheap_sm_malloc(size, heap);
    }
    // Unlike the other two, this one ignores the failure switch, so blocks can still be released
    // while allocations are being refused.
    static int release(void *raw, uint32_t heap) {
        calls++;
        return __libshheap_sm_free(raw, heap);
    }
    // A refused resize returns before the real heap sees the block, which leaves the old block as
    // it was. A refused call still counts.
    static void *resize(void *raw, uint32_t size, uint32_t heap) {
        calls++;
        return fail ? nullptr : __libshheap_sm_realloc(raw, size, heap);
    }
    // The initializers save the current hooks before the body replaces them. Since the body also
    // clears the failure switch, a test that wants failures has to set it after construction.
    FakeHeap() : m(real_sm_malloc_fn), f(real_sm_free_fn), r(real_sm_realloc_fn) {
        calls = 0;
        fail = false;
        real_sm_malloc_fn = alloc;
        real_sm_free_fn = release;
        real_sm_realloc_fn = resize;
    }
    // Puts the saved hooks back on every way out of the scope, including the early return of a
    // failed ASSERT.
    ~FakeHeap() {
        real_sm_malloc_fn = m;
        real_sm_free_fn = f;
        real_sm_realloc_fn = r;
    }
    grebe_sm_malloc_fn_t m;
    grebe_sm_free_fn_t f;
    grebe_sm_realloc_fn_t r;
};
int FakeHeap::calls;
bool FakeHeap::fail;

// First in the file: it needs a process in which no shared-memory setup has
// run yet (ctest runs every test in a process of its own).
TEST(SmEarly, BlocksBeforeTheFirstSetupAndResetRefused) {
    if (lib_sm_all_libs_loaded) GTEST_SKIP() << "a shared-memory setup already ran in this process";
    int blocks = heap_blocks();
    auto *p = static_cast<char *>(sm_malloc(10, kHeap));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hdr(p)->magic, GREBE_BLK_EARLY);
    // All sixteen bits are set where a tracked block holds slot + 64 * type. That reads as slot 63
    // and type 1023 (63 + 64 * 1023 = 65535), so the block names no library whose counters could
    // move.
    EXPECT_EQ(hdr(p)->slot_type, 0xFFFFu);
    EXPECT_EQ(hdr(p)->size, 10u);
    // The trailer starts right after the requested bytes, here at offset 10, with no rounding up.
    // It can therefore be unaligned and is compared as bytes.
    EXPECT_EQ(memcmp(p + 10, "PNUM", 4), 0);
    // Resizing before the setup must leave an early block early. The trailer moves from offset 10
    // to offset 500, and the block count below shows that the old block is not left behind.
    p = static_cast<char *>(sm_realloc(p, 500, kHeap));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hdr(p)->magic, GREBE_BLK_EARLY);
    EXPECT_EQ(hdr(p)->size, 500u);
    EXPECT_EQ(memcmp(p + 500, "PNUM", 4), 0);
    EXPECT_EQ(heap_blocks(), blocks + 1);
    sm_free(p, kHeap);
    EXPECT_EQ(heap_blocks(), blocks);

    testing::internal::CaptureStdout();
    // The reset has no shared handles to work on yet, so it returns -1 and prints one line. The
    // address in that line varies from run to run, so only the text around it is checked.
    EXPECT_EQ(grebe_reset_sm_stats(1300), -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("GREBE_DBG grebe_reset_sm_stats addr 0x", 0), 0u) << out;
    EXPECT_NE(out.find(" shared libs not loaded 0"), std::string::npos) << out;
}

TEST(SmRegistry, BuiltInHandleWithoutStateFile) {
    EXPECT_EQ(grebe_get_sm_status(), 0);
    EXPECT_EQ(grebe_sm_is_restartable(), 0);
    EXPECT_EQ(sm_restartable, 0);
    EXPECT_EQ(grebe_sm_state_hdr, nullptr);
    EXPECT_EQ(lib_sm_init_done, 1u);
    EXPECT_EQ(real_sm_malloc_fn, &__libshheap_sm_malloc);
    EXPECT_EQ(real_sm_free_fn, &__libshheap_sm_free);
    EXPECT_EQ(real_sm_realloc_fn, &__libshheap_sm_realloc);
    EXPECT_EQ(grebe_sm_main_hdl.libid_slot[GREBE_LIBID_GREBE], 0u);
    auto *builtin = reinterpret_cast<grebe_hdl *>(grebe_sm_buf_for_default_handle);
    EXPECT_EQ(grebe_sm_main_hdl.hdl_by_slot[0], builtin);
    EXPECT_EQ(builtin->slot, 0u);
    EXPECT_EQ(builtin->magic, GREBE_MAGIC_VALID);
    EXPECT_STREQ(builtin->name, "Grebe Library");

    // The size function adds 16 bytes to the request. 0xFFFFFFEF is the largest request whose sum
    // still fits in 32 bits, since 0xFFFFFFEF + 16 = 0xFFFFFFFF.
    struct Case {
        uint32_t n, bytes;
    } cases[] = {{0, 16}, {100, 116}, {1, 17}, {0xFFFFFFEFu, 0xFFFFFFFFu}};
    for (const Case &c : cases) EXPECT_EQ(grebe_sm_int_sizeof(c.n), c.bytes) << c.n;
}

TEST(SmRegistry, RegistrationInProcessMemoryAndRemoval) {
    const char *long_type = "T_a_type_name_of_sixty_characters_xxxxxxxxxxxxxxxxxxxxxxxxx";
    // The null entry checks that an unnamed type still takes its index: it gets an empty name and
    // stays type 1, so the type after it remains number 2.
    const char *types[] = {"T_zero", nullptr, long_type};
    const char *long_name = "A shared library with a long name";
    // The shared "Non grebe users" handle comes with the first setup.
    if (!lib_sm_all_libs_loaded) grebe_setup_non_grebe_user_info(1);
    ASSERT_NE(sm_registered(0), nullptr);
    // Both baselines are read after the setup, so the handle that the setup itself registers does
    // not disturb the differences checked below.
    uint32_t nhdls = grebe_sm_main_hdl.nhdls;
    uint32_t hdl_blocks = private_builtin()->types[GR_MEM_GREBE_HDL].cur_allocs;

    grebe_hdl *h = grebe_sm_int_init(long_name, 1310, types, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, sm_registered(1310));
    EXPECT_EQ(grebe_sm_main_hdl.nhdls, nhdls + 1);
    uint32_t slot = grebe_sm_main_hdl.libid_slot[1310];
    // Only the low six bits of the field are compared, because they hold the slot number.
    EXPECT_EQ(h->slot & 63u, slot);
    EXPECT_NE(reinterpret_cast<uint8_t *>(h), grebe_sm_buf_for_default_handle);
    EXPECT_EQ(private_builtin()->types[GR_MEM_GREBE_HDL].cur_allocs, hdl_blocks + 1);
    // Compared over the field's length and not as a string, because a name that fills the field
    // leaves no room for a terminator.
    EXPECT_EQ(memcmp(h->name, long_name, GREBE_HDL_NAME_LEN), 0);
    EXPECT_EQ(h->reserved2[0], 0);
    EXPECT_EQ(h->ntypes, 3u);
    EXPECT_EQ(h->max_types, 3u);
    EXPECT_STREQ(h->types[0].name, "T_zero");
    EXPECT_EQ(h->types[1].name[0], '\0');
    // The low ten bits of the entry hold its own index. Ten bits give 0 to 1023, the same range
    // the type part of a block's slot_type has above its six slot bits.
    EXPECT_EQ(h->types[1].bits & 0x3FFu, 1u);
    EXPECT_EQ(memcmp(h->types[2].name, long_type, GREBE_TYPE_NAME_LEN), 0);
    EXPECT_EQ(h->types[2].bits & 0x3FFu, 2u);

    // Without a state file a library registers once only.
    EXPECT_EQ(grebe_sm_int_init("Again", 1310, types, 3), nullptr);
    // The limit itself is already out of range. Neither refused registration may change the handle
    // count.
    EXPECT_EQ(grebe_sm_int_init("Past", GREBE_MAX_LIBID, types, 1), nullptr);
    EXPECT_EQ(grebe_sm_main_hdl.nhdls, nhdls + 1);

    // The library has no live blocks, so removal is complete at once: the identifier loses its
    // slot, the slot loses its handle, and the handle's block goes back to the process heap.
    grebe_sm_int_uninit(1310);
    EXPECT_EQ(sm_registered(1310), nullptr);
    EXPECT_EQ(grebe_sm_main_hdl.hdl_by_slot[slot], nullptr);
    EXPECT_EQ(grebe_sm_main_hdl.nhdls, nhdls);
    EXPECT_EQ(private_builtin()->types[GR_MEM_GREBE_HDL].cur_allocs, hdl_blocks);
    // Removing what has no handle changes nothing.
    grebe_sm_int_uninit(1310);
    grebe_sm_int_uninit(GREBE_MAX_LIBID + 5);
    EXPECT_EQ(grebe_sm_main_hdl.nhdls, nhdls);
    // A handle in the caller's own memory is not given to the heap.
    static uint8_t own[GREBE_HDL_SIZE(2)] __attribute__((aligned(8)));
    grebe_hdl *mine = grebe_sm_init_with_hdl("Own memory", 1311, types, 2, 2, reinterpret_cast<grebe_hdl *>(own));
    ASSERT_EQ(mine, reinterpret_cast<grebe_hdl *>(own));
    grebe_sm_int_uninit(1311);
    // The count is back at its baseline and not one below it, which shows that the static buffer
    // was not released as if it were a handle block.
    EXPECT_EQ(private_builtin()->types[GR_MEM_GREBE_HDL].cur_allocs, hdl_blocks);
    // The freed slot is the next one taken.
    grebe_hdl *next = grebe_sm_int_init("Next", 1312, types, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(grebe_sm_main_hdl.libid_slot[1312], slot);
}

// The shared-memory side keeps the slot of a removed library with live
// blocks too, also when the handle lived in the caller's own memory.
TEST(SmRegistry, LateReleasesNeverReachAnotherLibrary) {
    const char *types[] = {"L_a", "L_b"};
    for (bool own_memory : {false, true}) {
        SCOPED_TRACE(own_memory ? "caller's memory" : "heap block");
        static uint8_t own[GREBE_HDL_SIZE(2)] __attribute__((aligned(8)));
        // The first pass leaves 0xA5 in this static buffer, so it is cleared before the second
        // pass places a handle in it.
        memset(own, 0, sizeof own);
        grebe_hdl *h = own_memory ? grebe_sm_init_with_hdl("Leaver", 1330, types, 2, 2, reinterpret_cast<grebe_hdl *>(own))
                                  : grebe_sm_int_init("Leaver", 1330, types, 2);
        ASSERT_NE(h, nullptr);
        uint32_t slot = grebe_sm_main_hdl.libid_slot[1330];
        void *late = grebe_int_alloc(1330, 1, 90, kHeap);
        ASSERT_NE(late, nullptr);
        grebe_sm_int_uninit(1330);
        // The caller may reuse its memory now.
        memset(own, 0xA5, sizeof own);
        // A set bit in slot_set marks a slot that may be handed out. It has to stay clear here,
        // because the live block's header still carries this slot number.
        EXPECT_FALSE(grebe_bitset_is_bit_set(&grebe_sm_main_hdl.slot_set, static_cast<int>(slot)));

        grebe_hdl *next = grebe_sm_int_init("Next", 1331, types, 2);
        ASSERT_NE(next, nullptr);
        EXPECT_NE(grebe_sm_main_hdl.libid_slot[1331], slot);
        // Both libraries use type 1, so a late release charged to the wrong one would show. Taking
        // 1 block and 90 bytes off this library's 1 block and 10 bytes would leave zero in both
        // counters.
        void *mine = grebe_int_alloc(1331, 1, 10, kHeap);
        sm_free(late, kHeap);
        EXPECT_EQ(next->types[1].cur_allocs, 1u);
        EXPECT_EQ(next->types[1].cur_bytes, 10u);
        EXPECT_EQ(next->nallocs, 1u);
        sm_free(mine, kHeap);
        grebe_sm_int_uninit(1331);
        // All released: the slot is free for anyone.
        ASSERT_NE(grebe_sm_int_init("After", 1332, types, 2), nullptr);
        // At most the old slot, not exactly it. The slot of library 1331 has just become free too,
        // and it may be the lower of the two.
        EXPECT_LE(grebe_sm_main_hdl.libid_slot[1332], slot);
        grebe_sm_int_uninit(1332);
    }
}

// The same with the handles in a state file's records (one mapped by hand
// in a child process): the removed library's record stays, unregistered
// (ntypes 0), until its blocks are released or it comes back.
int late_releases_in_file() {
    // An anonymous mapping starts zero-filled, so with the marker set it passes for a state file
    // without any records. Each failing step returns a number of its own, which the parent then
    // sees as the exit status.
    void *map = mmap(nullptr, GREBE_STATE_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 2;
    static_cast<grebe_state_file *>(map)->marker = GREBE_MAGIC_VALID;
    grebe_sm_state_hdr = map;
    const char *types[] = {"F_a", "F_b"};
    grebe_hdl *h = grebe_sm_int_init("File Leaver", 1340, types, 2);
    // The rest proves nothing unless the handle really lies in the mapping, so this is checked
    // first.
    if (!h || !grebe::in_state_file(h)) return 3;
    uint32_t slot = grebe_sm_main_hdl.libid_slot[1340];
    // Two blocks of different types, so that one can be released while the library is away and the
    // other after it has come back.
    void *late = grebe_int_alloc(1340, 1, 90, kHeap);
    void *later = grebe_int_alloc(1340, 0, 20, kHeap);
    grebe_sm_int_uninit(1340);
    if (h->ntypes != 0 || h->magic != 0 || h->nallocs != 2) return 4;  // kept, retired
    grebe_hdl *next = grebe_sm_int_init("File Next", 1341, types, 2);
    if (!next || grebe_sm_main_hdl.libid_slot[1341] == slot) return 5;
    sm_free(late, kHeap);
    // The late release is charged to the retired record, whose count drops from 2 to 1. The new
    // library has allocated nothing, so its counter must still be 0.
    if (next->types[1].cur_allocs != 0 || h->types[1].cur_allocs != 0 || h->nallocs != 1) return 6;
    // The library comes back: its record, with the live block.
    grebe_hdl *again = grebe_sm_int_init("File Leaver", 1340, types, 2);
    if (again != h || grebe_sm_main_hdl.libid_slot[1340] != slot) return 7;
    if (again->ntypes != 2 || again->magic != GREBE_MAGIC_VALID) return 8;
    // The returning library finds its old counts: one block of 20 bytes in type 0. Clearing the
    // record on registration would lose that block, which is still live.
    if (again->types[0].cur_allocs != 1 || again->types[0].cur_bytes != 20 || again->nallocs != 1) return 9;
    sm_free(later, kHeap);
    return again->nallocs == 0 && again->types[0].cur_bytes == 0 ? 0 : 10;
}

// The body runs in a child process because it replaces the state header and fills the registry,
// and neither may leak into later tests. _exit hands the step number to the parent, and 0 means
// that every step held.
TEST(SmRegistry, LateReleasesWithHandlesInTheStateFile) {
    EXPECT_EXIT(_exit(late_releases_in_file()), testing::ExitedWithCode(0), "");
}

// Whether every slot of the shared-memory registry but `kept` holds a
// handle: registrations then end for want of a slot.
bool full_but(uint32_t kept) {
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s)
        if (s != kept && !grebe_sm_main_hdl.hdl_by_slot[s]) return false;
    return true;
}

// A restart finds the removed library's record as it left it, with live
// blocks that survived in shared memory: the slot stays theirs after the
// restart too, and their releases move no other library's counters.
int late_releases_after_a_restart() {
    void *map = mmap(nullptr, GREBE_STATE_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 2;
    static_cast<grebe_state_file *>(map)->marker = GREBE_MAGIC_VALID;
    grebe_sm_state_hdr = map;
    const char *types[] = {"R_a", "R_b"};
    if (!grebe_sm_int_init("Left Before", 1345, types, 2)) return 3;
    uint32_t slot = grebe_sm_main_hdl.libid_slot[1345];
    void *survivor = grebe_int_alloc(1345, 1, 90, kHeap);
    if (!survivor) return 4;
    grebe_sm_int_uninit(1345);

    // The restart: the registry is rebuilt from the records.
    grebe::registry_reset(grebe::side_of(1));
    grebe_sm_status = grebe::kStatusRestored;
    grebe::restore_registry();

    // Libraries register until the registry is full; none may get the
    // retired slot.  The registry must take at least one of them and then
    // refuse for want of a slot, not for another reason.
    grebe_hdl *other = nullptr;
    uint32_t id = 1350, registered = 0;
    for (; id < 1350 + GREBE_MAX_HDLS; ++id) {
        grebe_hdl *h = grebe_sm_int_init("After Restart", id, types, 2);
        if (!h) break;
        registered++;
        if (grebe_sm_main_hdl.libid_slot[id] == slot) {
            other = h;
            break;
        }
    }
    if (!other) {
        sm_free(survivor, kHeap);
        if (registered == 0) return 7;  // the first registration failed
        return full_but(slot) ? 0 : 8;
    }
    void *mine = grebe_int_alloc(id, 1, 10, kHeap);
    sm_free(survivor, kHeap);
    bool moved = other->types[1].cur_allocs != 1 || other->types[1].cur_bytes != 10;
    sm_free(mine, kHeap);
    return moved ? 5 : 6;  // 6: the slot was handed out all the same
}

TEST(SmRegistry, LateReleasesAfterARestart) {
    EXPECT_EXIT(_exit(late_releases_after_a_restart()), testing::ExitedWithCode(0), "");
}

// The system's own shared-memory handles stay, as on the process heap:
// removing the "Non grebe users" handle would end the process at the
// next untyped block.
int system_handles_stay() {
    const char *types[] = {"S_a"};
    if (!grebe_sm_int_init("Sets Up", 1360, types, 1) || !lib_sm_all_libs_loaded) return 1;
    // This block is held across both removal attempts, so that releasing it at the end also
    // depends on the untyped handle still being there.
    void *before = sm_malloc(10, kHeap);
    if (!before) return 2;
    grebe_sm_int_uninit(GREBE_LIBID_NON_GREBE);
    grebe_sm_int_uninit(GREBE_LIBID_GREBE);
    void *after = sm_malloc(10, kHeap);
    if (!after) return 3;
    sm_free(after, kHeap);
    sm_free(before, kHeap);
    return grebe_sm_main_hdl.libid_slot[GREBE_LIBID_NON_GREBE] != GREBE_NO_SLOT &&
                   grebe_sm_main_hdl.libid_slot[GREBE_LIBID_GREBE] != GREBE_NO_SLOT
               ? 0
               : 4;
}

TEST(SmRegistry, SystemHandlesStay) {
    EXPECT_EXIT(_exit(system_handles_stay()), testing::ExitedWithCode(0), "");
}

// A handle in the caller's memory is moved to a block of the system's own
// when it is removed with live blocks.  Without memory for that block the
// slot must still stay out of another library's reach.
int late_releases_without_memory_for_a_copy() {
    const char *types[] = {"M_a", "M_b"};
    if (!grebe_sm_int_init("Sets Up", 1369, types, 2)) return 1;  // "Non grebe users" is set up
    static uint8_t own[GREBE_HDL_SIZE(2)] __attribute__((aligned(8)));
    grebe_hdl *h = grebe_sm_init_with_hdl("Own Memory", 1370, types, 2, 2, reinterpret_cast<grebe_hdl *>(own));
    if (!h) return 2;
    uint32_t slot = grebe_sm_main_hdl.libid_slot[1370];
    void *late = grebe_int_alloc(1370, 1, 90, kHeap);
    if (!late) return 3;

    // The process heap runs out: the address space is limited to what the
    // process has now, and what is left of it is taken.
    grebe_int_ignore_alloc_abort(1);
    struct rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    unsigned long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%lu", &pages) != 1) return 4;
    fclose(statm);
    struct rlimit tight = {pages * 4096ul + (1ul << 20), saved.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 5;
    void *filler = nullptr;
    // Sizes down to the copy's own, whose free chunks libc keeps apart.
    for (uint32_t size : {1u << 16, 1u << 10, uint32_t{GREBE_HDL_SIZE(2)}, 64u, 8u})
        while (void *p = malloc(size)) {
            *static_cast<void **>(p) = filler;
            filler = p;
        }
    grebe_sm_int_uninit(1370);
    while (filler) {
        void *next = *static_cast<void **>(filler);
        free(filler);
        filler = next;
    }
    setrlimit(RLIMIT_AS, &saved);
    memset(own, 0xA5, sizeof own);  // the caller reuses its memory

    grebe_hdl *other = nullptr;
    uint32_t id = 1371, registered = 0;
    for (; id < 1371 + GREBE_MAX_HDLS; ++id) {
        grebe_hdl *n = grebe_sm_int_init("Takes A Slot", id, types, 2);
        if (!n) break;
        registered++;
        if (grebe_sm_main_hdl.libid_slot[id] == slot) {
            other = n;
            break;
        }
    }
    if (!other) {
        sm_free(late, kHeap);
        if (registered == 0) return 8;  // the first registration failed
        return full_but(slot) ? 0 : 9;
    }
    void *mine = grebe_int_alloc(id, 1, 10, kHeap);
    sm_free(late, kHeap);
    bool moved = other->types[1].cur_allocs != 1 || other->types[1].cur_bytes != 10;
    sm_free(mine, kHeap);
    return moved ? 6 : 7;  // 7: the slot was handed out all the same
}

TEST(SmRegistry, LateReleasesWithoutMemoryForACopy) {
    EXPECT_EXIT(_exit(late_releases_without_memory_for_a_copy()), testing::ExitedWithCode(0), "");
}

TEST(SmBlocks, CountersMoveButNotTheProcessTotals) {
    const char *types[] = {"T_a", "T_b"};
    grebe_hdl *h = grebe_sm_int_init("Counting", 1320, types, 2);
    ASSERT_NE(h, nullptr);
    uint32_t slot = grebe_sm_main_hdl.libid_slot[1320];
    // The totals cover the process heap only. They are read before the shared blocks are made and
    // must be the same while those are live and after their release.
    uint32_t total = grebe_get_total_num_bytes();
    uint32_t hwm = grebe_get_hwm_bytes();
    int blocks = heap_blocks();

    void *a = grebe_int_alloc(1320, 1, 40, kHeap);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(h->types[1].cur_allocs, 1u);
    EXPECT_EQ(h->types[1].cur_bytes, 40u);
    EXPECT_EQ(h->nallocs, 1u);
    EXPECT_EQ(hdr(a)->magic, GREBE_BLK_TRACKED);
    // The slot takes the low six bits and the type the bits above. In slot 3, for example, type 1
    // gives 3 + 64 = 67, and shifting right by six returns the type.
    EXPECT_EQ(hdr(a)->slot_type, slot + 64u * 1u);
    EXPECT_EQ(hdr(a)->offset, 0u);
    EXPECT_EQ(heap_blocks(), blocks + 1);
    // The raw block lies in the heap's segment.
    uintptr_t lo = SHHEAP_BASE, hi = SHHEAP_BASE + SHHEAP_SEGMENT_SIZE;
    EXPECT_GE(reinterpret_cast<uintptr_t>(a), lo);
    EXPECT_LT(reinterpret_cast<uintptr_t>(a), hi);

    grebe_hdl *users = sm_registered(0);
    ASSERT_NE(users, nullptr);
    uint32_t t = own_type();
    ASSERT_LT(t, users->max_types);
    // The program may already have untyped blocks under this type, so the checks use the
    // difference and not an absolute count.
    uint32_t own_before = users->types[t].cur_allocs;
    void *b = sm_malloc(25, kHeap);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(users->types[t].cur_allocs, own_before + 1);
    EXPECT_EQ(hdr(b)->slot_type >> 6, t);

    EXPECT_EQ(grebe_get_total_num_bytes(), total);
    EXPECT_EQ(grebe_get_hwm_bytes(), hwm);

    // The release calls are crossed on purpose: the typed block goes through sm_free and the
    // untyped one through grebe_int_free. Both find the owner in the block's header, not from the
    // call that made it.
    sm_free(a, kHeap);
    grebe_int_free(b, kHeap);
    EXPECT_EQ(h->types[1].cur_allocs, 0u);
    EXPECT_EQ(h->types[1].max_allocs, 1u);
    EXPECT_EQ(h->types[1].cur_bytes, 0u);
    EXPECT_EQ(h->types[1].max_bytes, 40u);
    EXPECT_EQ(h->nallocs, 0u);
    EXPECT_EQ(users->types[t].cur_allocs, own_before);
    EXPECT_EQ(hdr(a)->magic, GREBE_BLK_RELEASED);
    EXPECT_EQ(heap_blocks(), blocks);
    EXPECT_EQ(grebe_get_total_num_bytes(), total);
}

TEST(SmBlocks, ZeroSizesAndNullPointers) {
    // Registering runs the shared setup first, so the fakes are installed afterwards and count
    // only the block calls of this test.
    ASSERT_NE(grebe_sm_int_init("Zero", 1330, nullptr, 0), nullptr);
    FakeHeap fake;
    EXPECT_EQ(sm_malloc(0, kHeap), nullptr);
    sm_free(nullptr, kHeap);
    grebe_int_free(nullptr, kHeap);
    EXPECT_EQ(FakeHeap::calls, 0);
    // Unlike sm_malloc(0), resizing a null pointer to 0 bytes does allocate. The block has no
    // bytes for the caller, so its trailer lies at the returned address itself, and it must be
    // released like any other.
    void *z = sm_realloc(nullptr, 0, kHeap);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(FakeHeap::calls, 1);
    EXPECT_EQ(hdr(z)->size, 0u);
    uint32_t trailer;
    memcpy(&trailer, z, 4);
    EXPECT_EQ(trailer, GREBE_TRAILER_TRACKED);
    sm_free(z, kHeap);
    EXPECT_EQ(FakeHeap::calls, 2);
}

int g_low_memory_calls;
void low_memory() { g_low_memory_calls++; }

TEST(SmBlocks, ExhaustedHeapGivesNullAndKeepsTheOldBlock) {
    const char *types[] = {"T_a"};
    grebe_hdl *h = grebe_sm_int_init("Exhaust", 1340, types, 1);
    ASSERT_NE(h, nullptr);
    grebe_set_low_memory_callback(low_memory);
    // Exhaustion of a shared heap returns null whichever way the abort flag is set, and it does
    // not call the low-memory callback.
    for (uint32_t flag : {0u, 1u}) {
        grebe_int_ignore_alloc_abort(flag);
        // The request equals a whole segment, and the 16 bytes of header and trailer added to it
        // push it past what the segment can hold.
        EXPECT_EQ(grebe_int_alloc(1340, 0, SHHEAP_SEGMENT_SIZE, kHeap), nullptr);
        EXPECT_EQ(sm_malloc(SHHEAP_SEGMENT_SIZE, kHeap), nullptr);
        // Heap numbers the stand-in does not have behave as exhausted.
        EXPECT_EQ(grebe_int_alloc(1340, 0, 10, 999), nullptr);
    }
    grebe_int_ignore_alloc_abort(0);
    EXPECT_EQ(g_low_memory_calls, 0);
    EXPECT_EQ(h->types[0].cur_allocs, 0u);
    EXPECT_EQ(h->nallocs, 0u);

    auto *p = static_cast<unsigned char *>(grebe_int_alloc(1340, 0, 100, kHeap));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    struct Fail {
        const char *what;
        bool fake;
        uint32_t size;
    } fails[] = {{"stand-in has no room", false, SHHEAP_SEGMENT_SIZE}, {"heap refuses", true, 200}};
    for (const Fail &f : fails) {
        SCOPED_TRACE(f.what);
        FakeHeap fake;
        // Set after construction, because the constructor clears the switch.
        FakeHeap::fail = f.fake;
        EXPECT_EQ(sm_realloc(p, f.size, kHeap), nullptr);
        EXPECT_EQ(grebe_int_realloc(p, f.size, kHeap), nullptr);
        // A failed resize must leave the block fully usable: still marked as tracked, still 100
        // bytes with their contents, and the counters unmoved. The release after the loop relies
        // on that.
        EXPECT_EQ(hdr(p)->magic, GREBE_BLK_TRACKED);
        EXPECT_EQ(hdr(p)->size, 100u);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);
        EXPECT_EQ(h->types[0].cur_allocs, 1u);
        EXPECT_EQ(h->types[0].cur_bytes, 100u);
        EXPECT_EQ(h->types[0].max_bytes, 100u);
    }
    sm_free(p, kHeap);
    EXPECT_EQ(h->nallocs, 0u);
}

TEST(SmBlocks, ResizeMovesBytesAndKeepsTheBlockCount) {
    const char *types[] = {"T_a", "T_b"};
    grebe_hdl *h = grebe_sm_int_init("Resize", 1350, types, 2);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<unsigned char *>(grebe_int_alloc(1350, 1, 100, kHeap));
    ASSERT_NE(p, nullptr);
    void *blocker = grebe_int_alloc(1350, 0, 8, kHeap);  // makes the next growth move
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i ^ 0x5A);
    uint32_t total = grebe_get_total_num_bytes();
    // The current bytes follow each new size, while the maximum only rises: shrinking from 5000 to
    // 50 leaves it at 5000. Size 0 keeps a live block that holds nothing but its trailer.
    struct Step {
        uint32_t size, cur_bytes, max_bytes;
    } steps[] = {{300, 300, 300}, {5000, 5000, 5000}, {50, 50, 5000}, {0, 0, 5000}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.size);
        p = static_cast<unsigned char *>(sm_realloc(p, s.size, kHeap));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hdr(p)->size, s.size);
        EXPECT_EQ(hdr(p)->slot_type >> 6, 1u);
        uint32_t trailer;
        memcpy(&trailer, p + s.size, 4);
        EXPECT_EQ(trailer, GREBE_TRAILER_TRACKED);
        // Only the first 50 bytes are compared, because the step down to 50 gives up the rest. At
        // size 0 there is nothing to compare.
        for (uint32_t i = 0; i < (s.size < 50 ? s.size : 50); ++i) ASSERT_EQ(p[i], i ^ 0x5A);
        EXPECT_EQ(h->types[1].cur_allocs, 1u);
        EXPECT_EQ(h->types[1].max_allocs, 1u);
        EXPECT_EQ(h->types[1].cur_bytes, s.cur_bytes);
        EXPECT_EQ(h->types[1].max_bytes, s.max_bytes);
        // The resized block and the blocker. A resize moves bytes between sizes but does not count
        // as a release and a new allocation.
        EXPECT_EQ(h->nallocs, 2u);
        EXPECT_EQ(grebe_get_total_num_bytes(), total);
    }
    sm_free(p, kHeap);
    sm_free(blocker, kHeap);
    EXPECT_EQ(h->nallocs, 0u);
}

TEST(SmBlocks, ResetStatsZeroesTheLibraryAndTheCallersType) {
    const char *types[] = {"T_a", "T_b", "T_c"};
    grebe_hdl *h = grebe_sm_int_init("Reset", 1360, types, 3);
    ASSERT_NE(h, nullptr);
    // Type 0 gets two blocks, type 1 none and type 2 one, so the library counts three. The untyped
    // block is counted under the shared handle of library 0 instead.
    void *blocks[] = {grebe_int_alloc(1360, 0, 10, kHeap), grebe_int_alloc(1360, 0, 20, kHeap),
                      grebe_int_alloc(1360, 2, 30, kHeap), sm_malloc(40, kHeap)};
    for (void *b : blocks) ASSERT_NE(b, nullptr);
    grebe_hdl *users = sm_registered(0);
    uint32_t t = own_type();
    EXPECT_GE(users->types[t].cur_allocs, 1u);
    uint32_t users_nallocs = users->nallocs;
    uint32_t own_live = users->types[t].cur_allocs;
    EXPECT_EQ(h->nallocs, 3u);

    EXPECT_EQ(grebe_reset_sm_stats(1360), 0);
    EXPECT_EQ(h->nallocs, 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        const grebe_type_entry &e = h->types[i];
        EXPECT_EQ(e.cur_allocs | e.max_allocs | e.cur_bytes | e.max_bytes, 0u) << i;
    }
    const grebe_type_entry &own = users->types[t];
    EXPECT_EQ(own.cur_allocs | own.max_allocs | own.cur_bytes | own.max_bytes, 0u);
    // The untyped handle loses only the live blocks of the caller's type, because its other types
    // keep their counts. With 5 blocks in all and 2 of this type, 3 would remain.
    EXPECT_EQ(users->nallocs, users_nallocs - own_live);
    // An identifier without a shared-memory handle is refused.
    EXPECT_EQ(grebe_reset_sm_stats(1361), -1);
    EXPECT_EQ(grebe_reset_sm_stats(GREBE_MAX_LIBID + 1), -1);
}

// Blocks that were live when their counters were zeroed (a statistics
// reset here; a discarded state file does the same) are released and
// shrunk later: the counters stop at zero instead of wrapping, on both
// heaps, and count again from there.
TEST(SmBlocks, ReleasesAfterAResetStopAtZero) {
    const char *types[] = {"Z_a", "Z_b"};
    grebe_hdl *h = grebe_sm_int_init("Zero", 1362, types, 2);
    ASSERT_NE(h, nullptr);
    void *a = grebe_int_alloc(1362, 0, 10, kHeap);
    void *b = grebe_int_alloc(1362, 0, 20, kHeap);
    void *c = grebe_int_alloc(1362, 1, 30, kHeap);
    void *own = sm_malloc(40, kHeap);
    ASSERT_TRUE(a && b && c && own);
    grebe_hdl *users = sm_registered(0);
    uint32_t t = own_type();
    ASSERT_EQ(grebe_reset_sm_stats(1362), 0);
    // Shrinking from 30 to 5 bytes would take 25 from a counter that the reset has already set to
    // 0. Unsigned arithmetic would wrap to a huge number, so the counter has to stop at 0.
    c = sm_realloc(c, 5, kHeap);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(h->types[1].cur_bytes, 0u);
    for (void *p : {a, b, c, own}) sm_free(p, kHeap);
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(h->types[i].cur_allocs | h->types[i].cur_bytes, 0u) << i;
    EXPECT_EQ(h->nallocs, 0u);
    EXPECT_EQ(users->types[t].cur_allocs, 0u);
    EXPECT_EQ(users->types[t].cur_bytes, 0u);
    // Counting starts again from true zero: one new block of 7 bytes reads as exactly 1 and 7,
    // with nothing owed from the earlier releases.
    void *d = grebe_int_alloc(1362, 1, 7, kHeap);
    EXPECT_EQ(h->types[1].cur_allocs, 1u);
    EXPECT_EQ(h->types[1].cur_bytes, 7u);
    EXPECT_EQ(h->nallocs, 1u);
    sm_free(d, kHeap);
    EXPECT_EQ(h->types[1].cur_allocs | h->types[1].cur_bytes | h->nallocs, 0u);

    const char *ptypes[] = {"P_a"};
    grebe_hdl *p = grebe_int_init("ZeroPrivate", 1363, ptypes, 1);
    ASSERT_NE(p, nullptr);
    void *q = grebe_int_alloc(1363, 0, 64, 0);
    void *r = grebe_int_alloc(1363, 0, 64, 0);
    ASSERT_TRUE(q && r);
    // The process-heap side gets the same situation by writing the counters directly. The shrink
    // from 64 to 16 bytes then has 48 bytes to take from 0, and the two releases have blocks to
    // take from 0.
    p->types[0].cur_allocs = p->types[0].cur_bytes = p->nallocs = 0;
    r = grebe_int_realloc(r, 16, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(p->types[0].cur_bytes, 0u);
    grebe_int_free(q, 0);
    grebe_int_free(r, 0);
    EXPECT_EQ(p->types[0].cur_allocs | p->types[0].cur_bytes | p->nallocs, 0u);
}

// ---- Pieces of the state file step ----

TEST(StateFile, NamesForRealmOneAndOthers) {
    // Realm 1 keeps its file directly in the directory, and other realms get a subdirectory of
    // their own. The last case uses the largest 32-bit values and gives 69 characters, well within
    // the buffer.
    struct Case {
        int32_t uuid, realm;
        const char *name;
    } cases[] = {
        {42, 1, "/var/supvr/grebe_info.uuid42.realm1"},
        {42, 3, "/var/supvr/realm_3/grebe_info.uuid42.realm3"},
        {2147483647, 2147483647, "/var/supvr/realm_2147483647/grebe_info.uuid2147483647.realm2147483647"},
    };
    for (const Case &c : cases) {
        char buf[100];
        ASSERT_TRUE(grebe::state_file_path(c.uuid, c.realm, buf, sizeof buf));
        EXPECT_STREQ(buf, c.name);
    }
    // The name for these numbers has 35 characters and a terminator, so 20 bytes cannot hold it.
    // The call must report failure, since a shortened path would name a different file.
    char tiny[20];
    EXPECT_FALSE(grebe::state_file_path(42, 1, tiny, sizeof tiny));
}

// GREBE_STATE_DIR moves the folder when it is an absolute path; anything
// else keeps /var/supvr.
TEST(StateFile, FolderFromTheEnvironment) {
    struct Case {
        const char *dir;  // nullptr: unset
        int32_t realm;
        const char *name;
    } cases[] = {
        {"/tmp/my state", 1, "/tmp/my state/grebe_info.uuid42.realm1"},
        {"/tmp/my state", 3, "/tmp/my state/realm_3/grebe_info.uuid42.realm3"},
        {"relative/dir", 1, "/var/supvr/grebe_info.uuid42.realm1"},
        {"", 1, "/var/supvr/grebe_info.uuid42.realm1"},
        {nullptr, 3, "/var/supvr/realm_3/grebe_info.uuid42.realm3"},
    };
    const char *before = getenv("GREBE_STATE_DIR");
    std::string saved = before ? before : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "(unset)");
        if (c.dir)
            setenv("GREBE_STATE_DIR", c.dir, 1);
        else
            unsetenv("GREBE_STATE_DIR");
        char buf[200];
        ASSERT_TRUE(grebe::state_file_path(42, c.realm, buf, sizeof buf));
        EXPECT_STREQ(buf, c.name);
    }
    // A folder too long for the caller's buffer gives no name at all.
    setenv("GREBE_STATE_DIR", ("/" + std::string(300, 'd')).c_str(), 1);
    char buf[200];
    EXPECT_FALSE(grebe::state_file_path(42, 1, buf, sizeof buf));
    if (before)
        setenv("GREBE_STATE_DIR", saved.c_str(), 1);
    else
        unsetenv("GREBE_STATE_DIR");
}

TEST(StateFile, SupervisorNumbers) {
    // Accepted are plain decimal digits with a value from 1 to 2147483647. Spaces, signs and
    // trailing text are refused, although strtol would skip or stop at them. 4294967297 is 2^32 +
    // 1, which would pass as 1 if it were cut to 32 bits before the range check.
    struct Case {
        const char *text;  // nullptr: unset
        bool ok;
        int32_t value;
    } cases[] = {{"7", true, 7},    {"0", false, 0},   {"-3", false, 0}, {"abc", false, 0},
                 {"", false, 0},    {nullptr, false, 0}, {"12", true, 12}, {"  9", false, 0},
                 {"86007x", false, 0}, {"+5", false, 0},  {"9 ", false, 0}, {"0x10", false, 0},
                 {"2147483647", true, 2147483647}, {"2147483648", false, 0},
                 {"4294967297", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            setenv("GREBE_TEST_NUMBER", c.text, 1);
        else
            unsetenv("GREBE_TEST_NUMBER");
        int32_t v = -100;
        EXPECT_EQ(grebe::supervisor_number("GREBE_TEST_NUMBER", &v), c.ok);
        if (c.ok) EXPECT_EQ(v, c.value);
    }
}

TEST(StateFile, OptedInStepFailsSilentlyOnBadVariables) {
    // Each case spoils one of the two variables and leaves the other valid, so neither check can
    // hide behind the other.
    struct Case {
        const char *uuid, *realm;
    } cases[] = {{nullptr, "1"}, {"5", nullptr}, {"0", "1"}, {"5", "-2"}, {"five", "1"}, {"5", "one"}};
    int8_t saved = sm_restartable;
    // Opting in by hand sends the setup down the state file path. The old value is put back after
    // the loop, which uses only EXPECT checks and therefore runs to its end even when one fails.
    sm_restartable = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uuid ? c.uuid : "-") + "/" + (c.realm ? c.realm : "-"));
        if (c.uuid) setenv("SUPVR_SERVICE_UUID", c.uuid, 1); else unsetenv("SUPVR_SERVICE_UUID");
        if (c.realm) setenv("SUPVR_REALM_ID", c.realm, 1); else unsetenv("SUPVR_REALM_ID");
        testing::internal::CaptureStdout();
        EXPECT_EQ(grebe_sm_init_non_grebe_user_info(), -1);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The failure must leave nothing behind: no mapped header and status 0, the same as in a
        // process that did not opt in.
        EXPECT_EQ(grebe_sm_state_hdr, nullptr);
        EXPECT_EQ(grebe_get_sm_status(), 0);
    }
    sm_restartable = saved;
    unsetenv("SUPVR_SERVICE_UUID");
    unsetenv("SUPVR_REALM_ID");
}

}  // namespace
