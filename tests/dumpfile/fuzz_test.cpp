// Seeded random damage to valid dump files: `grebe read` must end every
// file with its output or one error line, never crash, and never read
// past the data it was given (checked under valgrind when it is installed).
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_util.h"
#include "record_builder.h"

namespace {

using namespace dumptest;

struct Rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

std::vector<std::vector<uint8_t>> seeds() {
    HandleDesc small = {"Small", 5, {{"S_a", 0, 1, 2, 3, 4}}};
    HandleDesc none = {"None", 6, {}};
    std::vector<uint8_t> le = make_record(builtin_example(), false);
    std::vector<uint8_t> be = make_record(builtin_example(), true);
    std::vector<uint8_t> pair = make_record(small, false);
    std::vector<uint8_t> tail = make_record(none, true);
    pair.insert(pair.end(), be.begin(), be.end());
    pair.insert(pair.end(), tail.begin(), tail.end());
    return {le, be, pair, make_record(none, false)};
}

void put_word(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    if (at + 4 <= b.size()) memcpy(b.data() + at, &v, 4);
}

std::vector<uint8_t> mutate(std::vector<uint8_t> b, Rng &rng) {
    for (uint32_t k = 1 + rng.below(3); k > 0; --k) {
        switch (rng.below(7)) {
        case 0:  // truncate
            b.resize(rng.below(static_cast<uint32_t>(b.size()) + 1));
            break;
        case 1:  // flip bytes
            for (uint32_t i = 1 + rng.below(4); i > 0 && !b.empty(); --i) b[rng.below(b.size())] ^= 1u << rng.below(8);
            break;
        case 2: {  // an ntypes field: small, near the truth or anything, in either byte order
            uint32_t at = rng.below(3) == 0 ? rng.below(static_cast<uint32_t>(b.size()) / 4 + 1) * 4
                                            : GREBE_DUMP_NTYPES_OFFSET;
            uint32_t v = rng.below(3) == 0 ? rng.next() : rng.below(12);
            put_word(b, at, rng.below(2) ? __builtin_bswap32(v) : v);
            break;
        }
        case 3:  // the order word
            put_word(b, 0, rng.below(2) ? 0 : rng.next());
            break;
        case 4:  // junk at the end
            for (uint32_t i = rng.below(200); i > 0; --i) b.push_back(static_cast<uint8_t>(rng.next()));
            break;
        case 5:  // any aligned word
            if (!b.empty()) put_word(b, rng.below(static_cast<uint32_t>(b.size()) / 4 + 1) * 4, rng.next());
            break;
        default:  // names without their terminators
            for (size_t i = GREBE_DUMP_NAME_OFFSET; i < b.size(); ++i)
                if (b[i] == 0 && rng.below(2)) b[i] = 'A' + static_cast<uint8_t>(rng.below(26));
            break;
        }
    }
    return b;
}

// At most one error line per file; in text, every file either printed or
// on an error line.
void check_batch(const Result &r, const std::vector<std::string> &paths, bool text) {
    ASSERT_EQ(r.signal, 0) << "the tool was killed by signal " << r.signal;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    EXPECT_EQ(r.status == 1, !r.err.empty());
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    std::set<std::string> failed;
    for (const std::string &line : lines_of(r.err)) {
        ASSERT_EQ(line.rfind("grebe read: ", 0), 0u) << line;
        std::string path = line.substr(12, line.find(": ", 12) - 12);
        EXPECT_TRUE(failed.insert(path).second) << "two error lines for " << path;
    }
    for (const std::string &p : paths)
        if (text) EXPECT_TRUE(failed.count(p) || r.out.find("File: " + p + "\n") != std::string::npos) << p;
}

class FuzzTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
    }
    harness::ScratchDir scratch_{"grebe-fuzz"};

    // Writes `count` damaged files starting from `seed`, returns their paths.
    std::vector<std::string> make_files(uint64_t seed, unsigned count) {
        static const std::vector<std::vector<uint8_t>> base = seeds();
        Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
        std::vector<std::string> paths;
        for (unsigned i = 0; i < count; ++i) {
            std::vector<uint8_t> b = mutate(base[rng.below(base.size())], rng);
            std::string p = dir_ + "/f" + std::to_string(i);
            spit(p, std::string(b.begin(), b.end()));
            paths.push_back(p);
        }
        return paths;
    }
    std::string dir_;
};

unsigned env_count(const char *name, unsigned dflt) {
    const char *v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : dflt;
}

TEST_F(FuzzTest, DamagedFilesNeverCrashTheReader) {
    const unsigned batches = env_count("GREBE_FUZZ_BATCHES", 20);
    for (unsigned b = 0; b < batches; ++b) {
        std::vector<std::string> paths = make_files(b, 100);
        for (const char *format : {"text", "csv", "json"}) {
            std::vector<std::string> args{"read", "--format", format};
            args.insert(args.end(), paths.begin(), paths.end());
            Result r = run(GREBE_TOOL_PATH, "grebe", args);
            SCOPED_TRACE(std::string("batch ") + std::to_string(b) + " " + format);
            check_batch(r, paths, std::string(format) == "text");
            if (HasFatalFailure()) return;
        }
        for (const std::string &p : paths) unlink(p.c_str());
    }
}

// grebe diff on pairs of the same damaged files (each against the next, so
// that most pairs mix two kinds of damage): an answer or error lines,
// never a crash.
TEST_F(FuzzTest, DamagedFilesNeverCrashDiff) {
    const unsigned batches = env_count("GREBE_FUZZ_BATCHES", 20) / 10 + 1;
    for (unsigned b = 0; b < batches; ++b) {
        std::vector<std::string> paths = make_files(500 + b, 60);
        for (size_t i = 0; i + 1 < paths.size(); ++i) {
            for (const char *format : {"text", "csv", "json"}) {
                Result r = run(GREBE_TOOL_PATH, "grebe",
                               {"diff", "--all", "--format", format, paths[i], paths[i + 1]});
                SCOPED_TRACE("batch " + std::to_string(b) + " " + format + " " + paths[i]);
                ASSERT_EQ(r.signal, 0) << "the tool was killed by signal " << r.signal;
                ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
                EXPECT_EQ(r.status == 1, !r.err.empty()) << r.err;
                for (const std::string &line : lines_of(r.err))
                    EXPECT_EQ(line.rfind("grebe diff: ", 0), 0u) << line;
            }
        }
        for (const std::string &p : paths) unlink(p.c_str());
    }
    // Types that traded their indices and one new type (libraries loaded
    // in another order), damaged on one side: the pairing by name.
    HandleDesc before = {"Non grebe users", 0, {{"[r-xp]/lib/a.so", 1, 10, 10, 640, 640},
                                                {"[r-xp]/lib/b.so", 2, 20, 20, 1280, 1280}}};
    HandleDesc after = {"Non grebe users", 0, {{"[r-xp]/lib/b.so", 1, 10, 10, 640, 640},
                                               {"[r-xp]/lib/a.so", 2, 20, 20, 1280, 1280},
                                               {"[r-xp]/lib/c.so", 3, 30, 30, 1920, 1920}}};
    std::vector<uint8_t> old_rec = make_record(before, false), new_rec = make_record(after, false);
    std::string old_path = dir_ + "/old";
    spit(old_path, std::string(old_rec.begin(), old_rec.end()));
    Rng rng{77};
    for (unsigned i = 0; i < 60; ++i) {
        std::vector<uint8_t> m = i == 0 ? new_rec : mutate(new_rec, rng);
        std::string p = dir_ + "/new";
        spit(p, std::string(m.begin(), m.end()));
        for (bool reverse : {false, true}) {
            Result r = run(GREBE_TOOL_PATH, "grebe",
                           {"diff", "--format", "csv", reverse ? p : old_path, reverse ? old_path : p});
            SCOPED_TRACE("reordered, case " + std::to_string(i));
            ASSERT_EQ(r.signal, 0) << "the tool was killed by signal " << r.signal;
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            if (i == 0) EXPECT_NE(r.out.find("/lib/c.so,"), std::string::npos) << r.out;
        }
    }
}

// Under valgrind every byte the tool reads must be inside what it read
// from the file.  The tool's heap calls go to valgrind's allocator, so that
// a buffer is exactly as long as its file.
TEST_F(FuzzTest, DamagedFilesUnderValgrind) {
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    // Named so that the library runs its tracking backend without the
    // tool's restart, which valgrind would not follow.
    std::string tool = dir_ + "/grebe-pyx";
    ASSERT_EQ(symlink(GREBE_TOOL_PATH, tool.c_str()), 0);
    const unsigned batches = env_count("GREBE_FUZZ_VALGRIND_BATCHES", 2);
    for (unsigned b = 0; b < batches; ++b) {
        std::vector<std::string> paths = make_files(1000 + b, 60);
        for (const char *format : {"text", "json"}) {
            std::vector<std::string> args{"--quiet", "--error-exitcode=99", "--soname-synonyms=somalloc=libgrebe.so*",
                                          tool, "read", "--format", format};
            args.insert(args.end(), paths.begin(), paths.end());
            Result r = run("/usr/bin/valgrind", "valgrind", args);
            SCOPED_TRACE(std::string("batch ") + std::to_string(b) + " " + format);
            ASSERT_NE(r.status, 99) << r.err.substr(0, 4000);
            check_batch(r, paths, std::string(format) == "text");
            if (HasFatalFailure()) return;
        }
        for (const std::string &p : paths) unlink(p.c_str());
    }
}

}  // namespace
