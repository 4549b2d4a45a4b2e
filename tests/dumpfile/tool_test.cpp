// Whole-process tests of `grebe read`: the tables of real dump files, the
// machine-readable forms, usage, and bad input.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_util.h"
#include "record_builder.h"

namespace {

using namespace dumptest;

const std::string kTool = GREBE_TOOL_PATH;
const std::string kHelper = GREBE_DUMP_HELPER_PATH;

// Runs the tool under the plain name "grebe". The program name matters because the library chooses
// its backend by it, as the last test of this file shows with the helper.
Result grebe(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return run(kTool, "grebe", args, env);
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
    }
    harness::ScratchDir scratch_{"grebe-read"};
    std::string put(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string p = dir_ + "/" + name;
        spit(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
    std::string dir_;
};

// The dump files the helper wrote, by slot, and the tables it printed.
struct Dumps {
    // Both maps have the slot number as key, so walking them in order pairs a file with its table
    // and gives the order in which the files are passed to the tool.
    std::map<int, std::string> file, table;
};

// Starts the helper under a name ending in "_pyx", which selects the tracking backend; under its
// plain name it would write no files. Files are matched to tables through the slot number, which
// is found in the file name and in the "@@slot N" lines of the output.
Dumps write_dumps(const std::string &dir) {
    Result w = run(kHelper, "grebe_dump_helper_pyx", {"write", dir});
    EXPECT_EQ(w.status, 0) << w.err;
    Dumps d;
    // The helper's scratch directory lies in the same place, but files_in returns regular files
    // only, so the first, sizing dump is not picked up.
    for (const std::string &f : files_in(dir)) {
        size_t at = f.find("_binary_grebe_libid_");
        EXPECT_NE(at, std::string::npos) << f;
        // 20 is the length of "_binary_grebe_libid_". atoi stops at the underscore after the
        // number, so "..._libid_3_03_14" gives slot 3.
        d.file[atoi(f.c_str() + at + 20)] = dir + "/" + f;
    }
    size_t at = 0;
    while ((at = w.out.find("@@slot ", at)) != std::string::npos) {
        int slot = atoi(w.out.c_str() + at + 7);
        size_t start = w.out.find('\n', at) + 1;
        // A table reaches to the next marker or, for the last one, to the end of the output. The
        // search goes on from the start of the table, so the marker just handled is not found
        // again.
        size_t end = w.out.find("@@slot ", start);
        d.table[slot] = w.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = start;
    }
    return d;
}

TEST_F(ToolTest, ReadShowsTheTablesPrintedAtTheTimeOfTheDump) {
    Dumps d = write_dumps(dir_);
    ASSERT_GE(d.file.size(), 4u);  // built-in, non-users, two libraries
    ASSERT_EQ(d.file.size(), d.table.size());
    std::vector<std::string> args{"read"};
    std::string text, raw;
    for (const auto &[slot, path] : d.file) {
        args.push_back(path);
        std::string head = std::string(text.empty() ? "" : "\n") + "File: " + path +
                           "\nModule: 3  Realm: 7  Application: my_app  Slot: " + std::to_string(slot) +
                           "\nArchitecture: Little Endian\n";
        text += head + without_nuls(d.table[slot]);
        raw += head + d.table[slot];
    }
    // Started as "grebe", and with the traceback backend forced: the tool
    // still prints through the library's tables.
    for (const std::vector<std::string> &env : {std::vector<std::string>{}, {"PCMON_ENABLE=1"}}) {
        Result r = grebe(args, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, text);
    }
    args.insert(args.begin() + 1, "--raw");
    Result r = grebe(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, raw);
    EXPECT_NE(text.find("HA_buffers"), std::string::npos);

    // Two records in one file are both shown.
    std::string both = dir_ + "/both";
    spit(both, read_file(d.file.begin()->second) + read_file(d.file.rbegin()->second));
    r = grebe({"read", both});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "File: " + both + "\nModule: ?  Realm: ?  Application: ?  (the name is not a dump-file name)\n" +
                         "Architecture: Little Endian\n" + without_nuls(d.table.begin()->second) +
                         "Architecture: Little Endian\n" + without_nuls(d.table.rbegin()->second));
}

// One row per memory type that has ever held a block, as in the tables
// (GR_MEM_other never did), under the names `grebe stats` and `grebe diff`
// use.
TEST_F(ToolTest, CsvAndJsonGiveEveryTypeThatHeldABlock) {
    HandleDesc little = {"Grebe Library", 103, {{"GR_MEM_other", 0, 0, 0, 0, 0}, {"GR_MEM_grebe_hdl", 2, 3, 3, 1248, 1248}}};
    HandleDesc big = {"Big \"Box\"", 2596, {{"BB,one", 1, 0x00010203u, 0x01000000u, 0x7FFFFFFFu, 0x80000001u}}};
    std::string le = put("module-3_realm-9_my,app_binary_grebe_libid_5_01_02_2020_10:00:00", make_record(little, false));
    std::string be = put("other", make_record(big, true));

    Result r = grebe({"read", "--format", "csv", le, be});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string("file,module,realm,application,slot,record,byte_order,registry,libid,handle,type_index,type,"
                          "live_blocks,peak_blocks,live_bytes,peak_bytes\n\"") +
                  le + "\",3,9,\"my,app\",5,1,little,private,103,Grebe Library,2,GR_MEM_grebe_hdl,3,3,1248,1248\n" + be +
                  ",,,,,1,big,private,2596,\"Big \"\"Box\"\"\",,\"BB,one\",66051,16777216,2147483647,2147483649\n");

    r = grebe({"read", "--format=json", le, be});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n  {\"file\":\"" + le +
                         "\",\"module\":\"3\",\"realm\":\"9\",\"application\":\"my,app\",\"slot\":5,\"record\":1,"
                         "\"byte_order\":\"little\",\"registry\":\"private\",\"libid\":103,\"handle\":\"Grebe Library\","
                         "\"type_index\":2,\"type\":\"GR_MEM_grebe_hdl\",\"live_blocks\":3,\"peak_blocks\":3,"
                         "\"live_bytes\":1248,\"peak_bytes\":1248},\n  {\"file\":\"" +
                         be +
                         "\",\"module\":null,\"realm\":null,\"application\":null,\"slot\":null,\"record\":1,"
                         "\"byte_order\":\"big\",\"registry\":\"private\",\"libid\":2596,\"handle\":\"Big \\\"Box\\\"\","
                         "\"type_index\":null,\"type\":\"BB,one\",\"live_blocks\":66051,\"peak_blocks\":16777216,"
                         "\"live_bytes\":2147483647,\"peak_bytes\":2147483649}\n]\n");

    // Text from the big-endian file: the writer's numbers, no type index.
    r = grebe({"read", be});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Architecture: Big Endian\nNOTE: "), std::string::npos);
    EXPECT_NE(r.out.find("   0 BB,one                                   66051 16777216 2147483647 2147483649\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);

    // Names from the file cannot put control characters on a terminal.
    HandleDesc odd = {"Esc\x1b[2J", 1, {{"T\x07\x01x", 0, 1, 1, 1, 1}}};
    std::string oddf = put("odd", make_record(odd, false));
    r = grebe({"read", oddf});
    EXPECT_NE(r.out.find("UUID : Esc?[2J(1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("T??x"), std::string::npos);
    r = grebe({"read", "--format", "json", oddf});
    EXPECT_NE(r.out.find("\"handle\":\"Esc\\u001b[2J\""), std::string::npos) << r.out;
}

TEST_F(ToolTest, UsageAndHelp) {
    std::string f = put("f", make_record(builtin_example(), false));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_has;  // in standard output (status 0) or standard error
    } cases[] = {
        {{}, 2, "no command given"},
        {{"--help"}, 0, "Usage: grebe COMMAND"},
        {{"help", "read"}, 0, "Usage: grebe read"},
        {{"read", "--help"}, 0, "Usage: grebe read"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"read"}, 2, "no dump file given"},
        {{"read", "--raw"}, 2, "no dump file given"},
        {{"read", "--format"}, 2, "--format needs a value"},
        {{"read", "--format", "xml", f}, 2, "unknown format 'xml'"},
        {{"read", "--bogus", f}, 2, "unknown option '--bogus'"},
        {{"read", "--raw", "--format", "csv", f}, 2, "--raw applies to text output only"},
    };
    for (const Case &c : cases) {
        Result r = grebe(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what;
        const std::string &text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.out_has), std::string::npos) << what << ": " << text;
        if (c.status == 2) {
            // One line naming the command, then where the help is.
            EXPECT_EQ(r.out, "") << what;
            bool sub = !c.args.empty() && c.args[0] == "read";
            std::string prefix = sub ? "grebe read: " : "grebe: ";
            std::string help = sub ? "grebe read --help" : "grebe --help";
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << what << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << what << ": " << r.err;
            EXPECT_NE(r.err.find("\nTry '" + help + "' for more information.\n"), std::string::npos) << what << ": " << r.err;
        }
    }
    // "--" ends the options: a file may start with "-".
    put("-f", make_record(builtin_example(), false));
    Result r = run(kTool, "grebe", {"read", "--", "-f"}, {}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("File: -f\n", 0), 0u) << r.out;
}

TEST_F(ToolTest, BadInputGivesOneLineAndTheOtherFilesStillPrint) {
    std::vector<uint8_t> good = make_record(builtin_example(), false);
    std::vector<uint8_t> big = make_record(builtin_example(), true);
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> text_file(500, 'x');
    struct Case {
        const char *name;
        bool create;
        std::vector<uint8_t> bytes;
        const char *message;
        bool prints;  // an earlier, whole record of the file is printed
    } cases[] = {
        {"missing", false, {}, "cannot open: No such file or directory", false},
        {"empty", true, {}, "empty file", false},
        {"three", true, cut(good, 3), "not a dump file: only 3 bytes", false},
        {"head", true, cut(good, 59), "truncated inside a record: 59 bytes, a record has at least 60", false},
        {"entries", true, cut(good, 419), "truncated inside a record: 5 type entries need 420 bytes, the file holds 419",
         false},
        {"claim_le", true, make_record(builtin_example(), false, 1000000),
         "truncated inside a record: 1000000 type entries need 72000060 bytes, the file holds 420", false},
        {"claim_be", true, make_record(builtin_example(), true, 6),
         "truncated inside a record: 6 type entries need 492 bytes, the file holds 420", false},
        {"claim_max", true, make_record(builtin_example(), false, 0xFFFFFFFFu),
         "truncated inside a record: 4294967295 type entries need 309237645300 bytes, the file holds 420", false},
        {"text", true, text_file, "not a dump file: no valid handle mark", false},
        {"flipped", true, concat(cut(big, 3), std::vector<uint8_t>(big.begin() + 3, big.end())), nullptr, false},
        {"second", true, concat(good, cut(big, 100)),
         "record 2 at byte 420: truncated inside a record: 5 type entries need 420 bytes, the file holds 100", true},
    };
    // "flipped": a big-endian image whose order word was zeroed.
    cases[9].bytes[3] = 0;
    cases[9].message = "not a dump file: the byte-order word does not match the handle image";

    std::string ok = put("module-1_realm-1_ok_binary_grebe_libid_0_x", good);
    for (const Case &c : cases) {
        std::string path = dir_ + "/" + c.name;
        if (c.create) spit(path, std::string(c.bytes.begin(), c.bytes.end()));
        Result r = grebe({"read", path, ok});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "grebe read: " + path + ": " + c.message + "\n") << c.name;
        // The good file after it is printed whole.
        EXPECT_NE(r.out.find("File: " + ok + "\nModule: 1  Realm: 1  Application: ok  Slot: 0\n"), std::string::npos)
            << c.name;
        EXPECT_NE(r.out.find("Total bytes: 3034 (2k)"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("File: " + path + "\n") != std::string::npos, c.prints) << c.name;
        Result j = grebe({"read", "--format", "json", path, ok});
        EXPECT_EQ(j.status, 1) << c.name;
        EXPECT_EQ(j.err, r.err) << c.name;
        EXPECT_EQ(j.out.back(), '\n');
        EXPECT_EQ(j.out.substr(j.out.size() - 2), "]\n") << c.name;
    }
}

// Files that are not what a dump file is, each refused with one line
// without being read, while the good file after them is still printed: a
// FIFO nobody writes to, a size beyond any dump file, a record with more
// entries than a handle can have, and a file whose size is reported as 0.
TEST_F(ToolTest, WhatIsNoDumpFileIsRefusedWithoutWaitingOrReading) {
    std::string ok = put("module-1_realm-1_ok_binary_grebe_libid_0_x", make_record(builtin_example(), false));
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto sparse = [&](const std::string &name, off64_t size) {
        std::string p = put(name, make_record(builtin_example(), false));
        EXPECT_EQ(truncate64(p.c_str(), size), 0) << name;
        return p;
    };
    std::string big15 = sparse("big15", 1536LL << 20), big21 = sparse("big21", 2150LL << 20);
    std::vector<TypeSpec> many(1100, TypeSpec{"M", 0, 1, 1, 1, 1});
    std::string too_many = put("many", make_record({"Many", 9, many}, false));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {fifo, "not a dump file: not a regular file"},
        {dir_, "not a dump file: not a regular file"},
        {big15, "not a dump file: 1610612736 bytes is too large"},
        {big21, "not a dump file: 2254438400 bytes is too large"},
        {too_many, "not a dump file: 1100 type entries, a handle has at most 1024"},
        {"/proc/self/maps", "not a dump file: no valid handle mark"},
    };
    for (const Case &c : cases) {
        for (const char *format : {"text", "csv"}) {
            Result r = grebe({"read", "--format", format, c.path, ok});
            EXPECT_EQ(r.status, 1) << c.path;
            EXPECT_EQ(r.err, "grebe read: " + c.path + ": " + c.message + "\n") << c.path;
            EXPECT_NE(r.out.find(std::string(format) == "text" ? "Total bytes: 3034 (2k)" : ",GR_MEM_grebe_lib_name,12,14,1210,1400\n"),
                      std::string::npos)
                << c.path << ": " << r.out;
            EXPECT_EQ(r.out.find("Many"), std::string::npos) << c.path;
        }
    }
}

// What is not a regular file is refused by its type, without being opened:
// opening a FIFO for reading lets a writer waiting for a reader go on into
// a pipe that nobody will read, and opening a device runs its driver's open.
TEST_F(ToolTest, WhatIsNoRegularFileIsNeverOpened) {
    std::vector<std::string> paths = {dir_ + "/fifo", dir_ + "/dir"};
    ASSERT_EQ(mkfifo(paths[0].c_str(), 0600), 0);
    ASSERT_EQ(mkdir(paths[1].c_str(), 0700), 0);
    // A device node of our own (the null device), where the machine allows it.
    std::string dev = dir_ + "/null";
    if (mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) paths.push_back(dev);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const std::string &p : paths) ASSERT_GE(inotify_add_watch(watch, p.c_str(), IN_OPEN), 0) << p;
    for (const std::string &p : paths) {
        Result r = grebe({"read", p});
        EXPECT_EQ(r.status, 1) << p;
        EXPECT_EQ(r.err, "grebe read: " + p + ": not a dump file: not a regular file\n") << p;
    }
    alignas(struct inotify_event) char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    EXPECT_EQ(n, -1) << "opened: " << (n > 0 ? reinterpret_cast<struct inotify_event *>(events)->wd : 0);
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
}

// Names with line ends and tabs cannot forge lines or columns of the text
// tables, nor can a file's name; JSON keeps UTF-8 names as they are, writes
// each byte that is not UTF-8 as U+FFFD and control characters as their
// escapes, as `grebe stats --format json` does.
TEST_F(ToolTest, NamesCannotForgeTableLinesAndJsonKeepsUtf8) {
    HandleDesc forged = {"Lib\nTotal bytes: 1 (0k)", 5,
                         {{"T\n   9 FORGED                                 1      1 1 1", 0, 1, 1, 1, 1},
                          {"Tab\there", 1, 1, 1, 1, 1}}};
    std::string f = put("name\nFile: forged", make_record(forged, false));
    Result r = grebe({"read", f});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("Total bytes: 1 (0k)", 0), 0u) << r.out;
        EXPECT_NE(line.rfind("   9 FORGED", 0), 0u) << r.out;
        EXPECT_NE(line.rfind("File: forged", 0), 0u) << r.out;
        EXPECT_EQ(line.find('\t'), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("File: " + dir_ + "/name?File: forged\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UUID : Lib?Total bytes: 1 (0k)(5)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   1 Tab?here "), std::string::npos) << r.out;

    HandleDesc utf8 = {"caf\xc3\xa9 \xe2\x82\xac", 6,
                       {{"bad \xc3 \xe9 \xed\xa0\x80 \xc0\xaf \xf0\x9f\x98\x80", 0, 1, 1, 1, 1},
                        {"cr\rdel\x7f\x01", 1, 1, 1, 1, 1}}};
    std::string u = put("utf8", make_record(utf8, false));
    r = grebe({"read", "--format", "json", u});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"handle\":\"caf\xc3\xa9 \xe2\x82\xac\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"type\":\"bad \\ufffd \\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd \xf0\x9f\x98\x80\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"type\":\"cr\\rdel\\u007f\\u0001\""), std::string::npos) << r.out;
}

// An output that cannot be written (a full disk) is one line on standard
// error and status 1, in every format of read and diff, whatever the
// amount: never a crash half-way.
TEST_F(ToolTest, AnOutputThatCannotBeWrittenIsToldAndFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 300; ++i) names.push_back("a type with a name of some length " + std::to_string(i));
    HandleDesc h = {"Big", 3, {}};
    for (uint32_t i = 0; i < names.size(); ++i) h.types.push_back({names[i].c_str(), i, i + 1, i + 2, 10 * i, 20 * i});
    std::string f = put("module-1_realm-0_app_binary_grebe_libid_1_full", make_record(h, false));
    const std::vector<std::vector<std::string>> commands = {
        {"read", f},
        {"read", "--format", "csv", f, f},
        {"read", "--format", "json", f, f},
        {"diff", "--all", f, f},
        {"diff", "--all", "--format", "csv", f, f},
        {"diff", "--all", "--format", "json", f, f},
    };
    for (const std::vector<std::string> &command : commands) {
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", kTool};
        args.insert(args.end(), command.begin(), command.end());
        Result r = run("/bin/sh", "sh", args);
        std::string what = command[0] + " " + command[command.size() - 2];
        EXPECT_EQ(r.signal, 0) << what << ": " << r.err;
        EXPECT_EQ(r.status, 1) << what << ": " << r.err;
        EXPECT_EQ(r.err, "grebe " + command[0] + ": cannot write the output: No space left on device\n") << what;
    }
}

// A file that does not fit in memory is one line and status 1, not the end
// of the process: the tool's allocations reach a C++ runtime that throws
// std::bad_alloc, which the command catches.  The file is sparse (it takes
// no room on disk) and within the largest size a dump file can have.
TEST_F(ToolTest, AFileThatDoesNotFitInMemoryIsToldAndFails) {
    std::string f = dir_ + "/module-1_realm-0_app_binary_grebe_libid_1_huge";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 70 << 20), 0);
    close(fd);
    // 48 MiB of address space: several times what the tool needs to start,
    // less than the file.
    Result r = run("/bin/sh", "sh", {"-c", "ulimit -v 49152 && exec \"$0\" \"$@\"", kTool, "diff", f, f});
    if (r.err.find("AddressSanitizer") != std::string::npos) GTEST_SKIP() << "a sanitized tool needs more room";
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "grebe diff: " + f + ": out of memory for 73400320 bytes\n");
}

// Runs the same helper under two names. Without "_pyx" the dump call still returns 0 but writes no
// file, and the reader prints nothing.
TEST_F(ToolTest, LibraryWritesAndReadsNothingOnTheTracebackBackend) {
    Result traceback_dump = run(kHelper, "grebe_dump_helper", {"all", dir_});
    EXPECT_EQ(traceback_dump.out, "result 0\n");
    // Has to be checked before the tracking run below, which writes into the same directory.
    EXPECT_TRUE(files_in(dir_).empty());
    Result tracking_dump = run(kHelper, "grebe_dump_helper_pyx", {"all", dir_});
    EXPECT_EQ(tracking_dump.out, "result 0\n");
    EXPECT_EQ(files_in(dir_).size(), 1u);  // the built-in handle

    // Created only after the files were counted, as it would be counted too.
    std::string f = put("f", make_record(builtin_example(), false));
    Result tracking = run(kHelper, "grebe_dump_helper_pyx", {"parse", f});
    EXPECT_EQ(tracking.status, 0);
    EXPECT_EQ(tracking.out.rfind("Architecture: Little Endian\n\nPrivate Mem stats", 0), 0u) << tracking.out;
    Result traceback = run(kHelper, "grebe_dump_helper", {"parse", f});
    EXPECT_EQ(traceback.status, 0);
    EXPECT_EQ(traceback.out, "");
    // The name asks for the tracking backend, but the environment variable wins over it.
    Result forced = run(kHelper, "grebe_dump_helper_pyx", {"parse", f}, {"PCMON_ENABLE=1"});
    EXPECT_EQ(forced.out, "");
}

}  // namespace
