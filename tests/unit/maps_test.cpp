// The map-line parser, the scan of a map into a temporary tree, and the
// tree functions, on fixture text instead of the real map.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "attrib/maps.h"

namespace {

const grebe_type_entry &builtin_type(uint32_t t) {
    return grebe_main_hdl.hdl_by_slot[grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE]]->types[t];
}

std::string path_of(const grebe::MapLine &l) { return std::string(l.path, l.path_len); }

TEST(MapLine, KernelLines) {
    const std::string p100(100, 'p');
    const std::string p300 = "/" + std::string(300, 'q') + "/lib.so";
    struct Case {
        std::string text;
        bool exec;
        uint32_t start, end;
        const char *perm;
        std::string path;
    } cases[] = {
        {"08048000-08056000 r-xp 00000000 03:0c 64593      /lib/libexample.so", true, 0x8048000,
         0x8056000, "r-xp", "/lib/libexample.so"},
        {"08048000-08056000 rw-p 00000000 03:0c 64593      /lib/libexample.so", false, 0, 0, "", ""},
        {"08048000-08056000 r--p 00000000 03:0c 64593      /lib/libexample.so", false, 0, 0, "", ""},
        {"08048000-08056000 --xp 00000000 03:0c 64593      /lib/libexample.so", true, 0x8048000,
         0x8056000, "--xp", "/lib/libexample.so"},
        // Anonymous executable regions, with and without the trailing blank.
        {"b7f00000-b7f01000 r-xp 00000000 00:00 0 ", true, 0xb7f00000, 0xb7f01000, "r-xp",
         "0xb7f00000-0xb7f01000"},
        {"b7f00000-b7f01000 r-xp 00000000 00:00 0", true, 0xb7f00000, 0xb7f01000, "r-xp",
         "0xb7f00000-0xb7f01000"},
        {"ffffe000-fffff000 r-xp 00000000 00:00 0          [vdso]", true, 0xffffe000, 0xfffff000,
         "r-xp", "[vdso]"},
        // The deletion mark is not part of the path; blanks inside it are.
        {"40000000-40001000 r-xp 00001000 08:01 77 /tmp/libgone.so (deleted)", true, 0x40000000,
         0x40001000, "r-xp", "/tmp/libgone.so"},
        {"40000000-40001000 r-xp 00001000 08:01 77 /opt/my app/lib/liba.so", true, 0x40000000,
         0x40001000, "r-xp", "/opt/my app/lib/liba.so"},
        {"40000000-40001000 r-xp 00001000 08:01 77 /opt/my app/lib/x (deleted)", true, 0x40000000,
         0x40001000, "r-xp", "/opt/my app/lib/x"},
        // Paths of any length are kept whole.
        {"40000000-40001000 r-xp 00000000 08:01 77 /" + p100, true, 0x40000000, 0x40001000, "r-xp",
         "/" + p100},
        {"40000000-40001000 r-xp 00000000 08:01 77 " + p300, true, 0x40000000, 0x40001000, "r-xp", p300},
        // A large inode number still parses.
        {"40000000-40001000 r-xp 00000000 08:01 98765432109 /lib/big-inode.so", true, 0x40000000,
         0x40001000, "r-xp", "/lib/big-inode.so"},
        // Lines that are not map lines.
        {"", false, 0, 0, "", ""},
        {"continued/part/of/a/long/path.so", false, 0, 0, "", ""},
        {"zzzz-yyyy r-xp", false, 0, 0, "", ""},
        {"08048000-08056000", false, 0, 0, "", ""},
        // An executable line whose later fields do not parse has no path.
        {"40000000-40001000 r-xp zz", true, 0x40000000, 0x40001000, "r-xp", "0x40000000-0x40001000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        grebe::MapLine line;
        // Parsed from exactly its bytes: nothing past them may be read.
        std::vector<char> bytes(c.text.begin(), c.text.end());
        bool exec = grebe::parse_map_line(bytes.data(), bytes.size(), &line);
        ASSERT_LE(strnlen(line.perm, sizeof line.perm), 10u);
        EXPECT_EQ(exec, c.exec);
        if (!c.exec) continue;
        EXPECT_EQ(line.start, c.start);
        EXPECT_EQ(line.end, c.end);
        EXPECT_STREQ(line.perm, c.perm);
        EXPECT_EQ(path_of(line), c.path);
    }
}

// Overlong fields stop at their bounds.
TEST(MapLine, OverlongFieldsStayInTheirBuffers) {
    std::string line = "40000000-40001000 r-xpr-xpr-xpr-xp 00000000 08:01:02:03:04:05:06:07 77 /" +
                       std::string(300, 'q');
    grebe::MapLine l;
    grebe::parse_map_line(line.data(), line.size(), &l);
    EXPECT_LE(strnlen(l.perm, sizeof l.perm), 10u);
}

// A scan of fixture text, read through a descriptor as the real map is.
struct Scan {
    grebe::MapScan scan{};
    grebe_libmap_list list;
    int err = -1;

    Scan(const std::string &text, GTree *known) {
        memset(&list, 0, sizeof list);
        int fd = memfd_create("maps", MFD_CLOEXEC);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            lseek(fd, 0, SEEK_SET) != 0)
            return;
        err = grebe::scan_map_fd(fd, known, &scan, &list);
        close(fd);
    }
    ~Scan() { grebe::destroy_scan(&scan); }
    grebe_info *find(const std::string &name) {
        return static_cast<grebe_info *>(g_tree_lookup(scan.libs, name.c_str()));
    }
    // The pieces in start order.
    std::vector<grebe_info *> pieces() {
        std::vector<grebe_info *> out;
        g_tree_foreach(
            scan.pieces,
            [](gpointer, gpointer v, gpointer d) -> gboolean {
                static_cast<std::vector<grebe_info *> *>(d)->push_back(static_cast<grebe_info *>(v));
                return FALSE;
            },
            &out);
        return out;
    }
};

const char *const kFixture =
    "08048000-08056000 r-xp 00000000 03:0c 64593      /lib/libexample.so\n"
    "08056000-08057000 rw-p 00000000 03:0c 64593      /lib/libexample.so\n"
    "b7f00000-b7f01000 r-xp 00000000 00:00 0 \n"
    "09000000-09001000 r-xp 00000000 03:0c 64593      /lib/libexample.so\n"
    "0a000000-0a001000 r-xp 00000000 03:0c 64594      /lib/libknown.so\n";

TEST(MapScan, OneRecordPerFileOnePiecePerExecutableLine) {
    GTree *known = g_tree_new(grebe_libname_compare_func);
    char known_name[] = "[r-xp]/lib/libknown.so";
    g_tree_insert(known, known_name, known_name);
    uint32_t infos0 = builtin_type(GR_MEM_GREBE_INFO).cur_allocs;
    uint32_t names0 = builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs;
    {
        Scan s(kFixture, known);
        ASSERT_EQ(s.err, 0);
        EXPECT_EQ(g_tree_nnodes(s.scan.libs), 3);
        grebe_info *ex = s.find("[r-xp]/lib/libexample.so");
        ASSERT_NE(ex, nullptr);
        EXPECT_EQ(ex->start, 0x9000000u);  // the range of the last line of that name
        EXPECT_EQ(ex->end, 0x9001000u);
        EXPECT_EQ(malloc_usable_size(ex->name), 25u);  // the name block is exact
        EXPECT_EQ(malloc_usable_size(ex), 16u);
        ASSERT_NE(s.find("[r-xp]0xb7f00000-0xb7f01000"), nullptr);
        ASSERT_NE(s.find("[r-xp]/lib/libknown.so"), nullptr);
        // Every executable line is a piece; both of libexample's carry its name.
        std::vector<grebe_info *> p = s.pieces();
        ASSERT_EQ(p.size(), 4u);
        EXPECT_EQ(p[0]->start, 0x8048000u);
        EXPECT_EQ(p[0]->end, 0x8056000u);
        EXPECT_EQ(p[0]->name, ex->name);
        EXPECT_EQ(p[1]->name, ex->name);
        EXPECT_EQ(p[1]->start, 0x9000000u);
        // The names the known tree lacks, each once: libexample and the
        // anonymous region.
        EXPECT_EQ(s.list.count, 2u);
        // Three records and four pieces; three names.
        EXPECT_EQ(builtin_type(GR_MEM_GREBE_INFO).cur_allocs, infos0 + 7);
        EXPECT_EQ(builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs, names0 + 3);
    }
    // Everything the scan allocated is given back.
    EXPECT_EQ(builtin_type(GR_MEM_GREBE_INFO).cur_allocs, infos0);
    EXPECT_EQ(builtin_type(GR_MEM_GREBE_LIB_NAME).cur_allocs, names0);
    g_tree_destroy(known);

    Scan none(kFixture, nullptr);
    EXPECT_EQ(none.list.count, 0u);
    EXPECT_EQ(g_tree_nnodes(none.scan.libs), 3);
}

// Files that a cut name, a blank or a deletion mark would make alike stay
// apart; lines of any length are read whole.
TEST(MapScan, FilesKeepTheirWholeNames) {
    const std::string dir80 = "/" + std::string(79, 'd');  // the first 80 characters
    const std::string huge = "/" + std::string(10000, 'h') + "/libhuge.so";
    std::string text = "40000000-40001000 r-xp 00000000 08:01 1 " + dir80 + "/liba.so\n"
                       "40001000-40002000 r-xp 00000000 08:01 2 " + dir80 + "/libb.so\n"
                       "40002000-40003000 r-xp 00000000 08:01 3 /opt/my app/lib/liba.so\n"
                       "40003000-40004000 r-xp 00000000 08:01 4 /opt/my app/lib/libb.so\n"
                       "40004000-40005000 r-xp 00000000 08:01 5 /tmp/libgone.so (deleted)\n"
                       "40005000-40006000 r-xp 00000000 08:01 6 " + std::string(300 - 41, 'x').insert(0, "/") + "\n"
                       "40006000-40007000 r-xp 00000000 08:01 7 " + huge + "\n"
                       "40007000-40008000 r-xp 00000000 08:01 8 /lib/last-without-newline.so";
    Scan s(text, nullptr);
    ASSERT_EQ(s.err, 0);
    const std::string names[] = {dir80 + "/liba.so", dir80 + "/libb.so", "/opt/my app/lib/liba.so",
                                 "/opt/my app/lib/libb.so", "/tmp/libgone.so",
                                 std::string(300 - 41, 'x').insert(0, "/"), huge,
                                 "/lib/last-without-newline.so"};
    EXPECT_EQ(g_tree_nnodes(s.scan.libs), 8);
    uint32_t start = 0x40000000u;
    for (const std::string &n : names) {
        grebe_info *r = s.find("[r-xp]" + n);
        ASSERT_NE(r, nullptr) << n.substr(0, 100);
        EXPECT_EQ(r->start, start);
        EXPECT_EQ(r->end, start + 0x1000);
        start += 0x1000;
    }
    EXPECT_EQ(s.pieces().size(), 8u);
}

// One file whose code lies in two executable pieces (a page in between
// made read-only): one record, two pieces of its name.
TEST(MapScan, OneFileInTwoExecutablePieces) {
    const std::string path = "/opt/my app/" + std::string(120, 's') + "/libsplit.so";
    std::string text = "50000000-50003000 r-xp 00000000 08:01 9 " + path + "\n"
                       "50003000-50004000 r--p 00003000 08:01 9 " + path + "\n"
                       "50004000-50009000 r-xp 00004000 08:01 9 " + path + "\n";
    Scan s(text, nullptr);
    ASSERT_EQ(s.err, 0);
    EXPECT_EQ(g_tree_nnodes(s.scan.libs), 1);
    grebe_info *r = s.find("[r-xp]" + path);
    ASSERT_NE(r, nullptr);
    std::vector<grebe_info *> p = s.pieces();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]->start, 0x50000000u);
    EXPECT_EQ(p[0]->end, 0x50003000u);
    EXPECT_EQ(p[1]->start, 0x50004000u);
    EXPECT_EQ(p[1]->end, 0x50009000u);
    EXPECT_EQ(p[0]->name, r->name);
    EXPECT_EQ(p[1]->name, r->name);
}

// A page of a file's code made writable or shared (a hooking tool's
// mprotect) gives a line with another permission field: still one record
// for the file, and the name the known tree holds for it is kept.
TEST(MapScan, OneFileUnderSeveralPermissionFields) {
    const std::string path = "/opt/my app/lib/libhooked.so";
    std::string text = "50000000-50001000 rwxp 00000000 08:01 9 " + path + "\n"
                       "50001000-50004000 r-xp 00001000 08:01 9 " + path + "\n"
                       "50004000-50005000 r-xs 00004000 08:01 9 " + path + "\n"
                       "50005000-50006000 r-xp 00000000 08:01 9 /opt/my app/lib/other.so\n";
    {
        Scan s(text, nullptr);
        ASSERT_EQ(s.err, 0);
        EXPECT_EQ(g_tree_nnodes(s.scan.libs), 2);
        grebe_info *r = s.find("[rwxp]" + path);  // the first line's field
        ASSERT_NE(r, nullptr);
        std::vector<grebe_info *> p = s.pieces();
        ASSERT_EQ(p.size(), 4u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i]->name, r->name) << i;
    }
    GTree *known = g_tree_new(grebe_libname_compare_func);
    std::string known_name = "[r-xp]" + path;
    g_tree_insert(known, known_name.data(), known_name.data());
    {
        Scan s(text, known);
        ASSERT_EQ(s.err, 0);
        EXPECT_EQ(g_tree_nnodes(s.scan.libs), 2);
        grebe_info *r = s.find(known_name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(s.pieces()[0]->name, r->name);
        EXPECT_EQ(s.list.count, 1u);  // only other.so is new
        EXPECT_STREQ(s.list.names[0], "[r-xp]/opt/my app/lib/other.so");
    }
    g_tree_destroy(known);
}

// A descriptor that cannot be read leaves nothing behind.
TEST(MapScan, FailedReadLeavesNothing) {
    uint32_t infos0 = builtin_type(GR_MEM_GREBE_INFO).cur_allocs;
    grebe::MapScan scan{};
    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    EXPECT_EQ(grebe::scan_map_fd(-1, nullptr, &scan, &list), EBADF);
    EXPECT_EQ(scan.libs, nullptr);
    EXPECT_EQ(scan.pieces, nullptr);
    EXPECT_EQ(builtin_type(GR_MEM_GREBE_INFO).cur_allocs, infos0);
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
