// The map-line parser, the scan of a map into a temporary tree, and the
// tree functions, on fixture text instead of the real map.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "attrib/maps.h"

namespace {

const grebe_type_entry &builtin_type(uint32_t t) {
    return grebe_main_hdl.hdl_by_slot[grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE]]->types[t];
}

// A parsed line with guard bytes behind it: nothing may be written there.
struct Guarded {
    grebe::MapLine line;
    unsigned char guard[64];
};

TEST(MapLine, KernelLines) {
    const std::string p100(100, 'p');
    struct Case {
        std::string text;
        bool exec;
        uint32_t start, end;
        const char *perm;
        std::string path;
    } cases[] = {
        {"08048000-08056000 r-xp 00000000 03:0c 64593      /lib/libexample.so\n", true, 0x8048000,
         0x8056000, "r-xp", "/lib/libexample.so"},
        {"08048000-08056000 rw-p 00000000 03:0c 64593      /lib/libexample.so\n", false, 0, 0, "", ""},
        {"08048000-08056000 r--p 00000000 03:0c 64593      /lib/libexample.so\n", false, 0, 0, "", ""},
        {"08048000-08056000 --xp 00000000 03:0c 64593      /lib/libexample.so\n", true, 0x8048000,
         0x8056000, "--xp", "/lib/libexample.so"},
        // Anonymous executable regions, with and without the trailing blank.
        {"b7f00000-b7f01000 r-xp 00000000 00:00 0 \n", true, 0xb7f00000, 0xb7f01000, "r-xp",
         "0xb7f00000-0xb7f01000"},
        {"b7f00000-b7f01000 r-xp 00000000 00:00 0", true, 0xb7f00000, 0xb7f01000, "r-xp",
         "0xb7f00000-0xb7f01000"},
        {"ffffe000-fffff000 r-xp 00000000 00:00 0          [vdso]\n", true, 0xffffe000, 0xfffff000,
         "r-xp", "[vdso]"},
        // A blank ends the path: a deletion mark or the rest of a path with
        // blanks is not part of it.
        {"40000000-40001000 r-xp 00001000 08:01 77 /tmp/libgone.so (deleted)\n", true, 0x40000000,
         0x40001000, "r-xp", "/tmp/libgone.so"},
        {"40000000-40001000 r-xp 00001000 08:01 77 /opt/my lib/libx.so\n", true, 0x40000000,
         0x40001000, "r-xp", "/opt/my"},
        // A path longer than 80 characters keeps its first 80.
        {"40000000-40001000 r-xp 00000000 08:01 77 /" + p100 + "\n", true, 0x40000000, 0x40001000,
         "r-xp", "/" + p100.substr(0, 79)},
        // A large inode number still parses.
        {"40000000-40001000 r-xp 00000000 08:01 98765432109 /lib/big-inode.so\n", true, 0x40000000,
         0x40001000, "r-xp", "/lib/big-inode.so"},
        // Pieces that are not map lines.
        {"", false, 0, 0, "", ""},
        {"\n", false, 0, 0, "", ""},
        {"continued/part/of/a/long/path.so\n", false, 0, 0, "", ""},
        {"zzzz-yyyy r-xp\n", false, 0, 0, "", ""},
        {"08048000-08056000\n", false, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Guarded g;
        memset(&g, 0xA5, sizeof g);
        bool exec = grebe::parse_map_line(c.text.c_str(), &g.line);
        for (unsigned char b : g.guard) ASSERT_EQ(b, 0xA5);
        ASSERT_LE(strnlen(g.line.path, sizeof g.line.path), 80u);
        ASSERT_LE(strnlen(g.line.perm, sizeof g.line.perm), 10u);
        EXPECT_EQ(exec, c.exec);
        if (!c.exec) continue;
        EXPECT_EQ(g.line.start, c.start);
        EXPECT_EQ(g.line.end, c.end);
        EXPECT_STREQ(g.line.perm, c.perm);
        EXPECT_EQ(std::string(g.line.path), c.path);
    }
}

// Overlong fields stop at their bounds.
TEST(MapLine, OverlongFieldsStayInTheirBuffers) {
    std::string line = "40000000-40001000 r-xpr-xpr-xpr-xp 00000000 08:01:02:03:04:05:06:07 77 /" +
                       std::string(300, 'q') + "\n";
    Guarded g;
    memset(&g, 0xA5, sizeof g);
    grebe::parse_map_line(line.c_str(), &g.line);
    for (unsigned char b : g.guard) ASSERT_EQ(b, 0xA5);
    EXPECT_LE(strnlen(g.line.perm, sizeof g.line.perm), 10u);
    EXPECT_LE(strnlen(g.line.path, sizeof g.line.path), 80u);
}

struct Scan {
    GTree *tmp = nullptr;
    grebe_libmap_list list;

    Scan(const std::string &text, GTree *known) {
        memset(&list, 0, sizeof list);
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        grebe::scan_map_stream(f, known, &tmp, &list);
        fclose(f);
    }
    ~Scan() { my_gtree_destroy(tmp); }
    grebe_info *find(const char *name) { return static_cast<grebe_info *>(g_tree_lookup(tmp, name)); }
};

const char *const kFixture =
    "08048000-08056000 r-xp 00000000 03:0c 64593      /lib/libexample.so\n"
    "08056000-08057000 rw-p 00000000 03:0c 64593      /lib/libexample.so\n"
    "b7f00000-b7f01000 r-xp 00000000 00:00 0 \n"
    "09000000-09001000 r-xp 00000000 03:0c 64593      /lib/libexample.so\n"
    "0a000000-0a001000 r-xp 00000000 03:0c 64594      /lib/libknown.so\n";

TEST(MapScan, RecordsCountsAndLastLineWins) {
    GTree *known = g_tree_new(grebe_libname_compare_func);
    char known_name[] = "[r-xp]/lib/libknown.so";
    g_tree_insert(known, known_name, known_name);
    uint32_t infos0 = builtin_type(GR_MEM_GREBE_INFO).cur_allocs;
    uint32_t names0 = builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs;
    {
        Scan s(kFixture, known);
        EXPECT_EQ(g_tree_nnodes(s.tmp), 3);
        grebe_info *ex = s.find("[r-xp]/lib/libexample.so");
        ASSERT_NE(ex, nullptr);
        EXPECT_EQ(ex->start, 0x9000000u);  // the second line of that name
        EXPECT_EQ(ex->end, 0x9001000u);
        EXPECT_EQ(malloc_usable_size(ex->name), 25u);  // the name block is exact
        EXPECT_EQ(malloc_usable_size(ex), 16u);
        ASSERT_NE(s.find("[r-xp]0xb7f00000-0xb7f01000"), nullptr);
        ASSERT_NE(s.find("[r-xp]/lib/libknown.so"), nullptr);
        // libexample counts twice, the anonymous region once, the known
        // library not at all.
        EXPECT_EQ(s.list.count, 3u);
        EXPECT_EQ(builtin_type(GR_MEM_GREBE_INFO).cur_allocs, infos0 + 3);
        EXPECT_EQ(builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs, names0 + 3);
    }
    // Destroying the tree of three records gave back six blocks.
    EXPECT_EQ(builtin_type(GR_MEM_GREBE_INFO).cur_allocs, infos0);
    EXPECT_EQ(builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs, names0);
    g_tree_destroy(known);

    Scan none(kFixture, nullptr);
    EXPECT_EQ(none.list.count, 0u);
    EXPECT_EQ(g_tree_nnodes(none.tmp), 3);
}

// A line longer than 255 characters is read in pieces; its tail is not a
// map line and leaves no record, and the path keeps its first 80 characters.
TEST(MapScan, LongLinesAreReadInPieces) {
    std::string path = "/" + std::string(300, 'l') + ".so";
    std::string text = "40000000-40001000 r-xp 00000000 08:01 77 " + path + "\n" + kFixture;
    Scan s(text, nullptr);
    EXPECT_EQ(g_tree_nnodes(s.tmp), 4);
    std::string name = "[r-xp]" + path.substr(0, 80);
    grebe_info *r = s.find(name.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x40000000u);
}

TEST(Trees, AddressSearchCompareAndCopies) {
    grebe_info recs[] = {
        {0x1000, 0x2000, 0, const_cast<char *>("a")},
        {0x3000, 0x4000, 1, const_cast<char *>("b")},
        {0x80000000u, 0x80001000u, 2, const_cast<char *>("c")},
        {0x7FFFF000u, 0x7FFFFFFFu, 3, const_cast<char *>("d")},
    };
    EXPECT_EQ(grebe_key_compare_func(&recs[2], &recs[3]), 1);  // unsigned order
    EXPECT_EQ(grebe_key_compare_func(&recs[3], &recs[2]), -1);
    EXPECT_EQ(grebe_key_compare_func(&recs[0], &recs[0]), 0);

    GTree *t = g_tree_new(grebe_key_compare_func);
    for (grebe_info &r : recs) g_tree_insert(t, &r, &r);
    struct Query {
        uint32_t addr;
        grebe_info *found;
    };
    struct Case {
        uint32_t addr;
        int type;
    } cases[] = {{0x1000, 0}, {0x2000, 0}, {0xFFF, -1}, {0x2001, -1}, {0x3000, 1}, {0x4000, 1},
                 {0x4001, -1}, {0x80000000u, 2}, {0x80001000u, 2}, {0x7FFFFFFFu, 3}, {0, -1},
                 {0xFFFFFFFFu, -1}};
    for (const Case &c : cases) {
        Query q{c.addr, nullptr};
        g_tree_search(t, grebe_addr_search_func, &q);
        EXPECT_EQ(q.found ? q.found->type : -1, c.type) << std::hex << c.addr;
    }
    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    g_tree_foreach(t, grebe_libmap_info, &list);
    ASSERT_EQ(list.count, 4u);
    EXPECT_STREQ(list.names[0], "a");
    EXPECT_STREQ(list.names[3], "c");  // key order
    g_tree_destroy(t);

    grebe_info *copy = grebe_grebe_info_dup(&recs[1]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->start, 0x3000u);
    EXPECT_EQ(copy->end, 0x4000u);
    EXPECT_EQ(copy->type, 1);
    EXPECT_NE(copy->name, recs[1].name);
    EXPECT_STREQ(copy->name, "b");
    EXPECT_EQ(malloc_usable_size(copy->name), 2u);
    GTree *addr = g_tree_new(grebe_key_compare_func);
    grebe_gen_addr_tree(copy, copy, addr);
    EXPECT_EQ(g_tree_nnodes(addr), 1);
    grebe_info_free(copy);
    my_gtree_destroy(addr);
}

}  // namespace
