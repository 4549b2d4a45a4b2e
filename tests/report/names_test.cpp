// Type names after registration, the two validation checks, handle
// removal and the snapshot buffer.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "support.h"

namespace {

const char *kThree[] = {"N_zero", "N_one", "N_two"};

grebe_hdl *handle_of(uint32_t libid) {
    uint32_t slot = grebe_main_hdl.libid_slot[libid];
    return slot == GREBE_NO_SLOT ? nullptr : grebe_main_hdl.hdl_by_slot[slot];
}

const grebe_type_entry &hdl_type_entry() { return handle_of(GREBE_LIBID_GREBE)->types[GR_MEM_GREBE_HDL]; }

TEST(TypeNames, BoundsAndMessage) {
    grebe_hdl *h = grebe_int_init("Names Library", 2001, kThree, 3);
    ASSERT_NE(h, nullptr);
    void *live = grebe_int_alloc(2001, 2, 40, 0);

    EXPECT_EQ(grebe_int_add_memtypename(2001, "renamed_two", 2), 0);
    EXPECT_STREQ(h->types[2].name, "renamed_two");
    // The counters of a type with live blocks are left alone.
    EXPECT_EQ(h->types[2].cur_allocs, 1u);
    EXPECT_EQ(h->types[2].cur_bytes, 40u);

    struct Case {
        uint32_t type;
        const char *name;
        const char *message_prefix;
    } refused[] = {
        {3, "past_the_end", "UUID 0x7d1: Either invalid mem_type(3) or NULL mem_type_name("},
        {1023, "far_past", "UUID 0x7d1: Either invalid mem_type(1023) or NULL mem_type_name("},
        {0xFFFFFFFFu, "all_ones", "UUID 0x7d1: Either invalid mem_type(-1) or NULL mem_type_name("},
        {1, nullptr, "UUID 0x7d1: Either invalid mem_type(1) or NULL mem_type_name("},
    };
    for (const Case &c : refused) {
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(h), reinterpret_cast<uint8_t *>(h) + GREBE_HDL_SIZE(3));
        rt::StdoutCapture cap;
        int r = grebe_int_add_memtypename(2001, c.name, c.type);
        std::string out = cap.finish();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out.rfind(c.message_prefix, 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - 11), ") is passed") << "no line end";
        EXPECT_EQ(memcmp(before.data(), h, before.size()), 0) << "handle unchanged";
    }
    grebe_int_free(live, 0);
    grebe_int_uninit(2001);
}

TEST(TypeNames, CopyRulesAndIndexField) {
    grebe_hdl *h = grebe_int_init("Copy Library", 2002, kThree, 3);
    ASSERT_NE(h, nullptr);
    // A 60-character name keeps its first 52 characters, no terminator.
    const char *sixty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";
    ASSERT_EQ(strlen(sixty), 60u);
    h->types[0].bits = 0xFFFFFC00u | 7u;  // reserved bits set, a wrong index
    EXPECT_EQ(grebe_int_add_memtypename(2002, sixty, 0), 0);
    EXPECT_EQ(memcmp(h->types[0].name, sixty, 52), 0);
    EXPECT_EQ(h->types[0].bits, 0xFFFFFC00u) << "index 0 set, bits 10-31 kept";
    // A shorter name replaces a longer one up to its terminator only.
    EXPECT_EQ(grebe_int_add_memtypename(2002, "tenletters", 0), 0);
    EXPECT_STREQ(h->types[0].name, "tenletters");
    EXPECT_EQ(memcmp(h->types[0].name + 11, sixty + 11, 41), 0);
    // The last type can be named.
    EXPECT_EQ(grebe_int_add_memtypename(2002, "the_last", 2), 0);
    EXPECT_STREQ(h->types[2].name, "the_last");
    grebe_int_uninit(2002);
}

TEST(TypeNames, UnregisteredLibraryEndsTheProcess) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            grebe_int_add_memtypename(2500, "late", 0);
        },
        testing::KilledBySignal(SIGABRT),
        "UUID 0x9c4 is trying to add mem_type_name beforememory init. Lib id -1\n");
    // A damaged registry entry ends it without a message.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            grebe_main_hdl.libid_slot[2501] = 70;
            grebe_int_add_memtypename(2501, "damaged", 0);
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(Validation, LibraryAndType) {
    const char *six[] = {"V0", "V1", "V2", "V3", "V4", "V5"};
    ASSERT_NE(grebe_int_init("Valid Five", 5, six, 6), nullptr);
    ASSERT_NE(grebe_int_init("Valid Six", 6, six, 6), nullptr);
    void *b = grebe_int_alloc(5, 3, 24, 0);
    ASSERT_NE(b, nullptr);
    struct Case {
        uint32_t libid;
        int32_t type;  // -1: library only
        int expect;
    } cases[] = {
        {5, -1, 1}, {5, 3, 1}, {5, 4, 0}, {6, -1, 0}, {6, 3, 0}, {GREBE_LIBID_GREBE, -1, 0},
    };
    for (const Case &c : cases) {
        int got = c.type < 0 ? grebe_validate_uuid(b, c.libid)
                             : grebe_validate_uuid_and_type(b, c.libid, static_cast<uint32_t>(c.type));
        EXPECT_EQ(got, c.expect) << c.libid << "/" << c.type;
    }

    // An early block belongs to nobody, not even the built-in handle.
    alignas(8) unsigned char early[32] = {};
    grebe_blk_hdr eh{GREBE_BLK_EARLY, 0xFFFF, 4, 0};
    memcpy(early, &eh, sizeof eh);
    EXPECT_EQ(grebe_validate_uuid(early + 12, GREBE_LIBID_GREBE), 0);
    EXPECT_EQ(grebe_validate_uuid_and_type(early + 12, GREBE_LIBID_GREBE, 0), 0);
    grebe_blk_hdr slot0{GREBE_BLK_TRACKED, 0xFFC0, 4, 0};  // slot 0, type 1023
    memcpy(early, &slot0, sizeof slot0);
    EXPECT_EQ(grebe_validate_uuid(early + 12, GREBE_LIBID_GREBE), 1);

    // After the library is removed its blocks validate for nobody.
    grebe_int_uninit(5);
    EXPECT_EQ(grebe_validate_uuid(b, 5), 0);
    EXPECT_EQ(grebe_validate_uuid_and_type(b, 5, 3), 0);
    grebe_int_free(b, 0);
    grebe_int_uninit(6);
}

TEST(Removal, ReleasesTheHandleAndFreesTheSlot) {
    ASSERT_NE(grebe_int_init("Remove A", 2010, kThree, 3), nullptr);
    ASSERT_NE(grebe_int_init("Remove B", 2011, kThree, 3), nullptr);
    ASSERT_NE(grebe_int_init("Remove C", 2012, kThree, 3), nullptr);
    uint32_t slot_b = grebe_main_hdl.libid_slot[2011];
    uint32_t nhdls = grebe_main_hdl.nhdls;
    grebe_type_entry before = hdl_type_entry();

    grebe_int_uninit(2011);
    grebe_type_entry after = hdl_type_entry();
    EXPECT_EQ(before.cur_allocs - after.cur_allocs, 1u);
    EXPECT_EQ(before.cur_bytes - after.cur_bytes, GREBE_HDL_SIZE(3));
    EXPECT_EQ(grebe_main_hdl.libid_slot[2011], GREBE_NO_SLOT);
    EXPECT_EQ(grebe_main_hdl.hdl_by_slot[slot_b], nullptr);
    EXPECT_EQ(grebe_main_hdl.nhdls, nhdls - 1);
    EXPECT_EQ(grebe_get_safe_hdl_for_libid(slot_b, 0), nullptr);

    // The freed slot is handed out next; the identifier can register again.
    ASSERT_NE(grebe_int_init("Remove B again", 2011, kThree, 3), nullptr);
    EXPECT_EQ(grebe_main_hdl.libid_slot[2011], slot_b);
    for (uint32_t id : {2010u, 2011u, 2012u}) grebe_int_uninit(id);
}

bool slot_taken(uint32_t slot) { return grebe_bitset_is_bit_set(&grebe_main_hdl.slot_set, static_cast<int>(slot)); }

// A library removed while it still holds blocks keeps its slot until they
// are released: another library registering meanwhile gets another slot,
// and the late releases move neither that library's counters nor wrap any.
TEST(Removal, LateReleasesNeverReachAnotherLibrary) {
    ASSERT_NE(grebe_int_init("Late Leaver", 2040, kThree, 3), nullptr);
    uint32_t slot = grebe_main_hdl.libid_slot[2040];
    void *late = grebe_int_alloc(2040, 1, 90, 0);
    void *later = grebe_int_alloc(2040, 2, 30, 0);
    ASSERT_NE(late, nullptr);
    uint32_t nhdls = grebe_main_hdl.nhdls;

    grebe_int_uninit(2040);
    EXPECT_EQ(grebe_main_hdl.libid_slot[2040], GREBE_NO_SLOT);
    EXPECT_FALSE(slot_taken(slot));
    EXPECT_EQ(grebe_main_hdl.nhdls, nhdls - 1);
    EXPECT_EQ(grebe_get_safe_hdl_for_libid(slot, 0), nullptr) << "nothing reports the removed library";
    EXPECT_EQ(grebe_validate_uuid(late, 2040), 0);
    EXPECT_EQ(grebe_validate_uuid_and_type(late, 2040, 1), 0);

    grebe_hdl *next = grebe_int_init("Next In Line", 2041, kThree, 3);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(grebe_main_hdl.libid_slot[2041], slot);
    void *mine = grebe_int_alloc(2041, 1, 10, 0);
    uint32_t total = grebe_get_total_num_bytes();
    grebe_int_free(late, 0);
    EXPECT_EQ(next->types[1].cur_allocs, 1u);
    EXPECT_EQ(next->types[1].cur_bytes, 10u);
    EXPECT_EQ(next->nallocs, 1u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total - 90);
    EXPECT_FALSE(slot_taken(slot)) << "one block of the removed library is still live";

    // Once the last one is released the slot is handed out again.
    grebe_int_free(later, 0);
    ASSERT_NE(grebe_int_init("After The Last", 2042, kThree, 3), nullptr);
    EXPECT_LE(grebe_main_hdl.libid_slot[2042], slot);
    grebe_int_free(mine, 0);
    for (uint32_t id : {2041u, 2042u}) grebe_int_uninit(id);
}

// A later registration of the same identifier takes the slot back with
// the live counts, so that the old blocks are released against it.
TEST(Removal, SameIdentifierTakesItsSlotBack) {
    ASSERT_NE(grebe_int_init("Comes Back", 2043, kThree, 3), nullptr);
    uint32_t slot = grebe_main_hdl.libid_slot[2043];
    void *a = grebe_int_alloc(2043, 0, 50, 0);
    void *b = grebe_int_alloc(2043, 2, 70, 0);
    uint32_t hdl_blocks = hdl_type_entry().cur_allocs;
    grebe_int_uninit(2043);
    EXPECT_EQ(hdl_type_entry().cur_allocs, hdl_blocks) << "the retired handle's memory is kept";
    ASSERT_NE(grebe_int_init("Between", 2044, kThree, 3), nullptr);
    hdl_blocks = hdl_type_entry().cur_allocs;

    const char *two[] = {"C_zero", "C_one"};
    grebe_hdl *again = grebe_int_init("Comes Back Smaller", 2043, two, 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(grebe_main_hdl.libid_slot[2043], slot);
    EXPECT_EQ(hdl_type_entry().cur_allocs, hdl_blocks) << "one handle block in place of the other";
    EXPECT_EQ(again->types[0].cur_allocs, 1u);
    EXPECT_EQ(again->types[0].cur_bytes, 50u);
    EXPECT_EQ(again->types[0].max_bytes, 50u);
    EXPECT_EQ(again->nallocs, 2u) << "the type 2 block is still the library's, outside the new handle's types";
    EXPECT_EQ(grebe_validate_uuid(a, 2043), 1);
    grebe_int_free(a, 0);
    grebe_int_free(b, 0);
    EXPECT_EQ(again->types[0].cur_allocs, 0u);
    EXPECT_EQ(again->types[0].cur_bytes, 0u);
    EXPECT_EQ(again->nallocs, 0u);
    for (uint32_t id : {2043u, 2044u}) grebe_int_uninit(id);
}

// A smaller handle that takes a slot back still owns the blocks of the
// types it does not hold: the slot is not handed to another library while
// one of them is live, and its late release moves nobody's counters.
TEST(Removal, BlocksOutsideASmallerHandleKeepTheSlot) {
    ASSERT_NE(grebe_int_init("Shrinks", 2046, kThree, 3), nullptr);
    uint32_t slot = grebe_main_hdl.libid_slot[2046];
    void *outside = grebe_int_alloc(2046, 2, 70, 0);
    ASSERT_NE(outside, nullptr);
    grebe_int_uninit(2046);
    const char *one[] = {"S_zero"};
    ASSERT_NE(grebe_int_init("Shrinks", 2046, one, 1), nullptr);
    ASSERT_EQ(grebe_main_hdl.libid_slot[2046], slot);
    grebe_int_uninit(2046);

    // Libraries register until one would take the slot (none may).
    uint32_t id = 2050;
    grebe_hdl *other = nullptr;
    for (; id < 2050 + GREBE_MAX_HDLS; ++id) {
        grebe_hdl *h = grebe_int_init("Newcomer", id, kThree, 3);
        if (!h) break;
        if (grebe_main_hdl.libid_slot[id] == slot) {
            other = h;
            break;
        }
    }
    if (other) {
        void *mine = grebe_int_alloc(id, 2, 10, 0);
        grebe_int_free(outside, 0);
        EXPECT_EQ(other->types[2].cur_allocs, 1u) << "a block of the removed library moved another's counters";
        EXPECT_EQ(other->types[2].cur_bytes, 10u);
        grebe_int_free(mine, 0);
    } else {
        grebe_int_free(outside, 0);
    }
    for (uint32_t k = 2050; k <= id && k < 2050 + GREBE_MAX_HDLS; ++k) grebe_int_uninit(k);
    EXPECT_EQ(other, nullptr) << "slot " << slot << " was handed out with a block of its removed library live";
}

TEST(Removal, SystemHandlesAndUnknownIdentifiersStay) {
    ASSERT_NE(grebe_int_init("Keeps Non Users", 2020, kThree, 3), nullptr);
    grebe_registry copy;
    memcpy(&copy, &grebe_main_hdl, sizeof copy);
    grebe_type_entry before = hdl_type_entry();
    // The built-in handle, the "Non grebe users" handle, an identifier that
    // never registered and one past the table.
    for (uint32_t id : {GREBE_LIBID_GREBE, GREBE_LIBID_NON_GREBE, 2021u, GREBE_MAX_LIBID, 0xFFFFFFFFu})
        grebe_int_uninit(id);
    EXPECT_EQ(memcmp(&copy, &grebe_main_hdl, sizeof copy), 0);
    EXPECT_EQ(hdl_type_entry().cur_allocs, before.cur_allocs);
    // The system still allocates for itself and for unregistered code.
    void *own = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_DEFAULT, 8, 0);
    void *plain = malloc(8);
    EXPECT_NE(own, nullptr);
    EXPECT_NE(plain, nullptr);
    free(plain);
    grebe_int_free(own, 0);
    grebe_int_uninit(2020);
}

TEST(Snapshot, BufferOverwriteAndGrowth) {
    const char *many[64];
    for (auto &n : many) n = "S";
    // Larger than any handle copied so far, so the buffer must grow.
    uint32_t big = (dump_hdl_size > 56 ? (dump_hdl_size - 56) / 72 : 0) + 2;
    ASSERT_LE(big, 64u);
    ASSERT_NE(grebe_int_init("Snap Two", 2030, many, 2), nullptr);
    ASSERT_NE(grebe_int_init("Snap One", 2031, many, 1), nullptr);
    ASSERT_NE(grebe_int_init("Snap Big", 2032, many, big), nullptr);
    uint32_t s2 = grebe_main_hdl.libid_slot[2030], s1 = grebe_main_hdl.libid_slot[2031],
             sb = grebe_main_hdl.libid_slot[2032];

    grebe_type_entry before = hdl_type_entry();
    uint32_t old_size = dump_hdl_size;
    grebe_hdl *grown = grebe_get_safe_hdl_for_libid(sb, 0);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown, dump_hdl);
    EXPECT_EQ(dump_hdl_size, GREBE_HDL_SIZE(big));
    EXPECT_EQ(memcmp(grown, grebe_main_hdl.hdl_by_slot[sb], GREBE_HDL_SIZE(big)), 0);
    grebe_type_entry after = hdl_type_entry();
    // One new block; the old one (if any) released.
    EXPECT_EQ(after.cur_bytes - before.cur_bytes, GREBE_HDL_SIZE(big) - old_size);
    EXPECT_EQ(after.cur_allocs - before.cur_allocs, old_size ? 0u : 1u);

    // Smaller copies reuse the buffer; each overwrites only its own size.
    grebe_hdl *a = grebe_get_safe_hdl_for_libid(s2, 0);
    std::vector<uint8_t> first(reinterpret_cast<uint8_t *>(a), reinterpret_cast<uint8_t *>(a) + GREBE_HDL_SIZE(2));
    grebe_hdl *b = grebe_get_safe_hdl_for_libid(s1, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(dump_hdl_size, GREBE_HDL_SIZE(big));
    EXPECT_EQ(memcmp(b, grebe_main_hdl.hdl_by_slot[s1], GREBE_HDL_SIZE(1)), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(b) + 128, first.data() + 128, GREBE_HDL_SIZE(2) - 128), 0);
    EXPECT_STREQ(b->name, "Snap One");

    // Slots without a handle, and numbers that are no slot at all.
    for (uint32_t slot : {63u, 64u, 1000u, GREBE_NO_SLOT}) {
        if (slot < 64 && grebe_main_hdl.hdl_by_slot[slot]) continue;
        EXPECT_EQ(grebe_get_safe_hdl_for_libid(slot, 0), nullptr) << slot;
        EXPECT_EQ(grebe_get_safe_hdl_for_libid(slot, 1), nullptr) << slot;
    }
    for (uint32_t id : {2030u, 2031u, 2032u}) grebe_int_uninit(id);
}

}  // namespace
