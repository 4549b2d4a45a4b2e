// The dump-file writer: file names, record bytes, appending, failures, and
// the dump of every handle of the process-heap registry.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <grebe/dumpfile.h>
#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>

#include "dumpfile/writer.h"
#include "record_builder.h"
#include "../common/harness.h"

using harness::read_file;

namespace {

using dumptest::StdoutCapture;

// 14 March 2011, 13:45:07 UTC.
constexpr time_t kWhen = 1300110307;
// Has the signature of time(), so it can stand in for it in grebe::dump_clock. The result and the
// out parameter both give kWhen, so under UTC0 every dump name ends in 03_14_2011_13:45:07.
time_t fixed_clock(time_t *t) {
    if (t) *t = kWhen;
    return kWhen;
}

// Fixture that makes dump names predictable: it pins the time zone and the writer's clock, both
// global to the process, and gives each test its own scratch directory. Tests can therefore spell
// out a file's full name, or plant something under it, before the writer runs.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set again for every test, because FileNamesFollowTheScheme leaves another zone behind.
        // tzset() makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        grebe::dump_clock = fixed_clock;
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
    }
    // The clock is a global pointer, so the real one goes back even when a test stops at a failed
    // assertion.
    void TearDown() override { grebe::dump_clock = time; }
    harness::ScratchDir scratch_{"grebe-dump"};
    // Names in the scratch directory, without "." and ".." and anything else that starts with a
    // dot. A directory that cannot be opened also gives an empty list.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        // readdir() gives no particular order; sorting lets callers compare the list with a fixed
        // one.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
};

// The module number is zero-based in the call and written plus one, so 255 must come out as 256
// and not wrap to 0 in its uint8_t. Each slash in the application's name becomes an underscore:
// "../../x" gives ".._.._x".
TEST_F(DumpTest, FileNamesFollowTheScheme) {
    struct Case {
        const char *tz;
        const char *path;
        uint8_t module;
        uint16_t realm;
        const char *app;
        uint32_t slot;
        const char *name;
    } cases[] = {
        {"UTC0", "/tmp", 0, 1, "app", 3, "/tmp/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07"},
        // Local time, not UTC; module 255 is written as 256.
        {"XYZ-2", "/var/dumps", 255, 65535, "my_app", 63,
         "/var/dumps/module-256_realm-65535_my_app_binary_grebe_libid_63_03_14_2011_15:45:07"},
        // The directory is used as given, separators and all.
        {"UTC0", "rel/", 7, 0, "x", 0, "rel//module-8_realm-0_x_binary_grebe_libid_0_03_14_2011_13:45:07"},
        // An application's name never leads into another directory.
        {"UTC0", "/tmp/d", 0, 1, "../../x", 3,
         "/tmp/d/module-1_realm-1_.._.._x_binary_grebe_libid_3_03_14_2011_13:45:07"},
        {"UTC0", "a/b/", 0, 0, "/etc/cron.d/job", 1,
         "a/b//module-1_realm-0__etc_cron.d_job_binary_grebe_libid_1_03_14_2011_13:45:07"},
    };
    for (const Case &c : cases) {
        // POSIX zone strings count westward, so "XYZ-2" is two hours east of UTC and 13:45:07 is
        // written as 15:45:07.
        setenv("TZ", c.tz, 1);
        tzset();
        char name[GREBE_DUMP_NAME_MAX];
        grebe::format_dump_name(name, c.path, c.module, c.realm, c.app, c.slot, kWhen);
        EXPECT_STREQ(name, c.name) << c.tz;
    }
    // A name longer than the buffer is cut to 499 characters.
    std::string long_app(600, 'a');
    char name[GREBE_DUMP_NAME_MAX];
    grebe::format_dump_name(name, "/tmp", 0, 1, long_app.c_str(), 3, kWhen);
    // The size counts the terminating NUL: 500 bytes hold 499 characters. The cut falls inside the
    // long application name, so the start of the name is still whole.
    EXPECT_EQ(strlen(name), GREBE_DUMP_NAME_MAX - 1);
    EXPECT_EQ(std::string(name).rfind("/tmp/module-1_realm-1_aaa", 0), 0u);
}

TEST_F(DumpTest, RecordIsOrderWordThenImageAndAppends) {
    dumptest::HandleDesc desc = dumptest::builtin_example();
    std::vector<uint8_t> rec = dumptest::make_record(desc, false);
    // The writer is given only the image and puts the order word in front itself, so the pointer
    // skips the one make_record() laid down. It points into rec, which must outlive it.
    const auto *hdl = reinterpret_cast<const grebe_hdl *>(rec.data() + GREBE_DUMP_IMAGE_OFFSET);
    const std::string image(reinterpret_cast<const char *>(hdl), GREBE_HDL_SIZE(5));

    // The realm comes before the module here, the reverse of format_dump_name(). The last argument
    // is the marker that ends up in the order word.
    ASSERT_EQ(grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 0), 0);
    const std::string name = "module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07";
    ASSERT_EQ(files(), std::vector<std::string>{name});
    std::string one = read_file(dir_ + "/" + name);
    // A record takes 60 bytes plus 72 for each type entry: 60 + 5 * 72 = 420, of which 4 are the
    // order word and 416 the image.
    ASSERT_EQ(one.size(), 420u);
    EXPECT_EQ(one.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(one.substr(4), image);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
    // 0022 covers the write bits of group and others.
    EXPECT_EQ(st.st_mode & 0022, 0u) << "dump files are not writable by others";

    // A second dump within the same second appends; marker 1 is written
    // most significant byte first.
    ASSERT_EQ(grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 1), 0);
    ASSERT_EQ(files().size(), 1u);
    std::string two = read_file(dir_ + "/" + name);
    ASSERT_EQ(two.size(), 840u);
    EXPECT_EQ(two.substr(0, 420), one);
    // The length is passed explicitly, since a string built from the literal alone would end at
    // its first NUL and be empty.
    EXPECT_EQ(two.substr(420, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(two.substr(424), image);
}

TEST_F(DumpTest, WriterRefusesMissingArgumentsAndReportsOpenFailures) {
    std::vector<uint8_t> rec = dumptest::make_record(dumptest::builtin_example(), false);
    const auto *hdl = reinterpret_cast<const grebe_hdl *>(rec.data() + 4);
    // Each row leaves the arguments after the tested one null as well, which fixes the order of
    // the checks: path, then handle, then application name.
    struct Case {
        const char *path;
        const grebe_hdl *hdl;
        const char *app;
        const char *message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "Path is NULL"},
        {"/tmp", nullptr, nullptr, "mem_hdl is NULL"},
        {"/tmp", hdl, nullptr, "app_name is NULL"},
    };
    for (const Case &c : cases) {
        StdoutCapture cap;
        // This check runs while descriptor 1 is captured, so the text of a failure here lands in
        // out and makes the match below fail too, which then shows it.
        EXPECT_EQ(grebe_dump_memstats_to_file(c.path, c.hdl, 1, 0, c.app, 3, 0), -1);
        std::string out = cap.take();
        EXPECT_TRUE(std::regex_match(out, std::regex("grebe_dump_memstats_to_file\\([0-9]+\\) " +
                                                     std::string(c.message) + "\n")))
            << out;
    }
    StdoutCapture cap;
    std::string missing = dir_ + "/absent";
    // A failed open returns its errno value, while a missing argument returns -1.
    EXPECT_EQ(grebe_dump_memstats_to_file(missing.c_str(), hdl, 1, 0, "app", 3, 0), ENOENT);
    std::string out = cap.take();
    EXPECT_TRUE(std::regex_match(
        out, std::regex("grebe_dump_memstats_to_file\\([0-9]+\\) Error opening file " + missing +
                        "/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07: 2\\(No such file or "
                        "directory\\)\n")))
        << out;
}

TEST_F(DumpTest, PlantedSymbolicLinkIsNotFollowed) {
    std::vector<uint8_t> rec = dumptest::make_record(dumptest::builtin_example(), false);
    const auto *hdl = reinterpret_cast<const grebe_hdl *>(rec.data() + 4);
    std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    std::string name = dir_ + "/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07";
    // The link sits at exactly the name the writer will form, which only the fixed clock makes
    // possible. ELOOP is the error open() gives with O_NOFOLLOW when the last part of the path is
    // a symbolic link.
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    StdoutCapture cap;
    EXPECT_EQ(grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 0), ELOOP);
    EXPECT_NE(cap.take().find("Error opening file"), std::string::npos);
    EXPECT_EQ(read_file(victim), "keep");
}

// What another user can plant under the predictable name in a shared
// directory is refused with a message, and left as it was: a FIFO (with a
// reader, or none: the writer never waits), another user's file, a second
// name of a file, a directory.
TEST_F(DumpTest, PlantedFilesAreRefused) {
    std::vector<uint8_t> rec = dumptest::make_record(dumptest::builtin_example(), false);
    const auto *hdl = reinterpret_cast<const grebe_hdl *>(rec.data() + 4);
    const std::string name = dir_ + "/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07";
    const std::string forged = "forged record";
    // There are two ways to be refused. Where open() itself fails, its errno is the result: ENXIO
    // for a FIFO opened for writing without blocking and without a reader, EISDIR for a directory.
    // Where the open can succeed, the file is turned down afterwards with -1 and a "Refusing file"
    // message.
    struct Case {
        const char *what;
        int expected;
        const char *message;
    } cases[] = {
        {"fifo without reader", ENXIO, "Error opening file " },
        {"fifo with reader", -1, "Refusing file "},
        {"another user's file", -1, "Refusing file "},
        {"hard link", -1, "Refusing file "},
        {"directory", EISDIR, "Error opening file "},
    };
    for (const Case &c : cases) {
        std::string what = c.what;
        std::string other = dir_ + "/other";
        int reader = -1;
        if (what.rfind("fifo", 0) == 0) {
            ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
            // O_NONBLOCK lets this open return at once although no writer exists yet.
            if (what == "fifo with reader") reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
        } else if (what == "another user's file") {
            // Giving a file away with chown() takes root. The case is left before anything is
            // planted, so the name is still free for the next one.
            if (geteuid() != 0) {
                std::cout << "[ note     ] not root: another user's file is not planted\n";
                continue;
            }
            { std::ofstream(name) << forged; }
            ASSERT_EQ(chown(name.c_str(), 61234, 61234), 0);
        } else if (what == "hard link") {
            { std::ofstream(other) << forged; }
            // The file now has two names, so a record appended through one would change what the
            // other shows.
            ASSERT_EQ(link(other.c_str(), name.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        }
        StdoutCapture cap;
        EXPECT_EQ(grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 0), c.expected) << what;
        std::string out = cap.take();
        EXPECT_NE(out.find(std::string(c.message) + name), std::string::npos) << what << ": " << out;
        struct stat st;
        // lstat() looks at the planted object itself and proves that the writer did not remove it.
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << what;
        // Only regular files are read back: opening a FIFO for reading here would wait for a
        // writer.
        if (S_ISREG(st.st_mode)) EXPECT_EQ(read_file(name), forged) << what;
        if (reader >= 0) {
            char buf[16];
            // An empty FIFO gives 0 with no writer left, or -1 if one still has it open. Bytes
            // written earlier would stay in the pipe while this reader is open and give a positive
            // count.
            EXPECT_LE(read(reader, buf, sizeof buf), 0) << "nothing was written into the FIFO";
            close(reader);
        }
        // The name must be free again before the next case plants something else under it, and a
        // directory needs rmdir(). Only the hard link case creates the second file; elsewhere its
        // unlink() fails and the result is ignored.
        if (S_ISDIR(st.st_mode))
            rmdir(name.c_str());
        else
            unlink(name.c_str());
        unlink(other.c_str());
    }
}

// A write that the file system cuts short (here the file size limit) is
// reported, the file is cut back to what it held before, and the dump of
// every handle says that it failed.
TEST_F(DumpTest, ShortWritesAreCutBackAndReported) {
    std::vector<uint8_t> rec = dumptest::make_record(dumptest::builtin_example(), false);
    const auto *hdl = reinterpret_cast<const grebe_hdl *>(rec.data() + 4);
    ASSERT_EQ(grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 0), 0);
    const std::string name = dir_ + "/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07";
    const std::string first = read_file(name);
    ASSERT_EQ(first.size(), 420u);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit comes back short or fails, which is what the writer has to handle.
    sigaction(SIGXFSZ, &ignore, &old_action);
    // Only the soft limit is lowered below; the hard limit stays as it was, so the old value can
    // be put back without privileges.
    struct rlimit small = saved;
    // The file already holds 420 bytes. With a limit of 600 the order word fits, up to 424, and
    // 600 - 424 = 176 of the 416 image bytes follow. With 422 only 2 of the word's 4 bytes fit.
    for (rlim_t limit : {rlim_t{600}, rlim_t{422}}) {
        // 600: the image is written in part; 422: so is the order word.
        small.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        StdoutCapture cap;
        int one = grebe_dump_memstats_to_file(dir_.c_str(), hdl, 1, 0, "app", 3, 0);
        // The limit applies to the whole process, so it is lifted before take() flushes the output
        // and before a failed check prints anything.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::string out = cap.take();
        EXPECT_EQ(one, -1) << limit;
        EXPECT_NE(out.find(limit == 600 ? "size to write (416) NOT equal to bytes_written(176)"
                                        : "size to write (4) NOT equal to bytes_written(2)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(read_file(name), first) << limit << ": the file holds its whole records only";
    }
    // Every handle's file fails: the failures are the result, and the new
    // files are left empty.
    unlink(name.c_str());
    // Room for half an order word in a new file: every handle's dump fails on its first write and
    // has to be cut back to nothing.
    small.rlim_cur = 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int all;
    {
        // Keeps the failure messages out of the test's own output; their text is not checked here.
        StdoutCapture cap;
        all = grebe_dump_all_memstats_to_file(dir_.c_str(), 1, 0, "app", 0);
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(all, -1);
    // The files must exist, though empty; without this check the loop below would pass on an empty
    // list.
    ASSERT_FALSE(files().empty());
    for (const std::string &f : files()) EXPECT_EQ(read_file(dir_ + "/" + f), "") << f;
}

// Slots and snapshots of the process-heap registry.
std::vector<int> occupied_slots() {
    // Walks the set bits of slot_set until a negative number says there are no more.
    // AllHandlesFailuresAndMissingDirectory also relies on the order of this list matching the
    // order in which the handles are dumped.
    std::vector<int> out;
    for (int s = grebe_bitset_first_bit(&grebe_main_hdl.slot_set); s >= 0;
         s = grebe_bitset_next_bit(&grebe_main_hdl.slot_set, s))
        out.push_back(s);
    return out;
}

TEST_F(DumpTest, AllHandlesOneFileEachNamedBySlot) {
    const char *types[] = {"D_zero", "D_one", "D_two", "D_three"};
    ASSERT_NE(grebe_int_init("Dump Lib A", 2001, types, 4), nullptr);
    ASSERT_NE(grebe_int_init("Dump Lib B", 2, types, 2), nullptr);
    // A live block gives the handle counters that are not zero, so the comparison with the
    // snapshot covers more than names. It stays allocated until the files have been checked.
    void *p = grebe_int_alloc(2001, 3, 77, 0);
    ASSERT_NE(p, nullptr);

    std::vector<int> slots = occupied_slots();
    // The two libraries registered above and the built-in handle.
    ASSERT_GE(slots.size(), 3u);
    // Realm 300 and module 4, which the file names show as module-5_realm-300.
    ASSERT_EQ(grebe_dump_all_memstats_to_file(dir_.c_str(), 300, 4, "svc", 0), 0);
    std::set<std::string> expected;
    for (int s : slots)
        expected.insert("module-5_realm-300_svc_binary_grebe_libid_" + std::to_string(s) + "_03_14_2011_13:45:07");
    std::vector<std::string> got = files();
    // Equality of the sets means that no slot lacks a file and no file lacks a slot.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);

    // Each file holds its handle's record; the handle of library 2001 has
    // not changed since, so its record equals a fresh snapshot.
    uint32_t slot_a = grebe_main_hdl.libid_slot[2001];
    for (int s : slots) {
        std::string data = read_file(dir_ + "/module-5_realm-300_svc_binary_grebe_libid_" + std::to_string(s) +
                                 "_03_14_2011_13:45:07");
        const grebe_hdl *live = grebe_main_hdl.hdl_by_slot[s];
        // The size follows from the live handle's type count; for library 2001 with four types it
        // is 60 + 4 * 72 = 348 bytes.
        ASSERT_EQ(data.size(), GREBE_DUMP_RECORD_SIZE(live->ntypes)) << "slot " << s;
        EXPECT_EQ(data.substr(0, 4), std::string(4, '\0'));
        uint32_t libid;
        memcpy(&libid, data.data() + GREBE_DUMP_LIBID_OFFSET, 4);
        EXPECT_EQ(libid, live->libid);
        if (static_cast<uint32_t>(s) == slot_a) {
            // The call is given the slot, not the library id 2001.
            const grebe_hdl *snap = grebe_get_safe_hdl_for_libid(slot_a, 0);
            EXPECT_EQ(data.substr(4), std::string(reinterpret_cast<const char *>(snap), GREBE_HDL_SIZE(4)));
        }
    }
    grebe_int_free(p, 0);
    grebe_int_uninit(2001);
    grebe_int_uninit(2);
}

TEST_F(DumpTest, AllHandlesFailuresAndMissingDirectory) {
    const char *types[] = {"M_zero"};
    ASSERT_NE(grebe_int_init("Missing Dir Lib", 2002, types, 1), nullptr);
    {
        StdoutCapture cap;
        EXPECT_EQ(grebe_dump_all_memstats_to_file(nullptr, 1, 0, "app", 0), -1);
        EXPECT_TRUE(std::regex_match(cap.take(), std::regex("grebe_dump_all_memstats_to_file\\([0-9]+\\) path is NULL\n")));
    }
    {
        // Makes the library look uninitialised. The flag is global, so it is put back before any
        // check runs; left at 0, it would spoil the dumps that follow.
        uint32_t saved = lib_init_done;
        lib_init_done = 0;
        StdoutCapture cap;
        int r = grebe_dump_all_memstats_to_file(dir_.c_str(), 1, 0, "app", 0);
        std::string out = cap.take();
        lib_init_done = saved;
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(std::regex_match(out, std::regex("grebe_dump_all_memstats_to_file\\([0-9]+\\) Grebe init not done\n")))
            << out;
        EXPECT_TRUE(files().empty());
    }
    // A directory that does not exist: one message per handle, and the
    // failure is the result.
    std::vector<int> slots = occupied_slots();
    std::string missing = dir_ + "/absent";
    StdoutCapture cap;
    // The single-handle writer returns ENOENT for this; the dump of all handles turns it into -1.
    EXPECT_EQ(grebe_dump_all_memstats_to_file(missing.c_str(), 1, 0, "app", 0), -1);
    std::string out = cap.take();
    std::string lines;
    // One expected line per slot, in the order of the slots. As regex_match() must cover the whole
    // output, a missing, extra or reordered message fails.
    for (int s : slots)
        lines += "grebe_dump_memstats_to_file\\([0-9]+\\) Error opening file " + missing +
                 "/module-1_realm-1_app_binary_grebe_libid_" + std::to_string(s) +
                 "_03_14_2011_13:45:07: 2\\(No such file or directory\\)\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(lines))) << out;
    grebe_int_uninit(2002);
}

}  // namespace

namespace {

// Listings running on another thread take snapshots into the same buffer;
// every record must still be the handle of its file's slot.
TEST_F(DumpTest, ConcurrentListingsDoNotMixRecords) {
    constexpr int kRounds = 400;
    const char *types[] = {"C_zero", "C_one"};
    ASSERT_NE(grebe_int_init("Concurrent Lib", 2003, types, 2), nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);  // the listings' lines go nowhere, quickly
    std::atomic<bool> stop{false};
    // Counts finished listings, so that the dumps start only once the other thread is really
    // running.
    std::atomic<int> listings{0};
    std::thread lister([&] {
        while (!stop.load()) {
            grebe_int_print_stats(sv[0], 1);
            listings++;
        }
    });
    while (listings.load() == 0) sched_yield();
    // The fixed clock gives all rounds the same name for a slot, so each file collects 400
    // records. The result is not looked at here; a round that failed shows up as a missing record
    // in the count below.
    for (int i = 0; i < kRounds; ++i) grebe_dump_all_memstats_to_file(dir_.c_str(), 1, 0, "c", 0);
    stop.store(true);
    // The thread must be finished before the socket it writes to is closed.
    lister.join();
    close(sv[0]);

    for (const std::string &f : files()) {
        size_t at = f.find("_libid_");
        // Skips the 7 characters of "_libid_"; atoi() then stops at the underscore before the
        // date, so "_libid_3_03_14" gives 3.
        int slot = atoi(f.c_str() + at + 7);
        const grebe_hdl *live = grebe_main_hdl.hdl_by_slot[slot];
        ASSERT_NE(live, nullptr) << f;
        std::string data = read_file(dir_ + "/" + f);
        size_t off = 0, records = 0;
        // Steps from record to record by the type count each one holds, 60 + 2 * 72 = 204 bytes
        // for the library registered here. The loop stops when less than a record's head is left,
        // so a trailing fragment leaves off short of the file's size.
        while (off + GREBE_DUMP_HEAD_SIZE <= data.size()) {
            uint32_t libid, ntypes;
            memcpy(&libid, data.data() + off + GREBE_DUMP_LIBID_OFFSET, 4);
            memcpy(&ntypes, data.data() + off + GREBE_DUMP_NTYPES_OFFSET, 4);
            // Checked before the step, since the type count of a foreign record would lead to the
            // wrong place for the next one.
            ASSERT_EQ(libid, live->libid) << f << " record " << records;
            off += GREBE_DUMP_RECORD_SIZE(ntypes);
            ++records;
        }
        EXPECT_EQ(off, data.size()) << f;
        EXPECT_EQ(records, static_cast<size_t>(kRounds)) << f;
    }
    grebe_int_uninit(2003);
}

}  // namespace
