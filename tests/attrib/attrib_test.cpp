// Whole-process tests of the attribution of unregistered code.  The host
// and two libraries are copied into a directory whose path is longer than
// 100 characters and holds a blank (so that their paths share their first
// 80 characters), and each case runs the copied host in a fresh process
// under a name that selects the tracking backend.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"

namespace {

bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

// The deep directory with the copies, removed at the end.
class DeepCopy {
public:
    DeepCopy() {
        if (!scratch_.ok()) return;
        base_ = scratch_.path();
        std::string dir = base_ + "/a directory with blanks";
        for (int i = 0; i < 3; ++i) dir += "/" + std::string(40, static_cast<char>('k' + i));
        dir += "/lib";
        std::string at;
        for (size_t from = 1; from != std::string::npos;) {
            size_t slash = dir.find('/', from);
            at = dir.substr(0, slash);
            mkdir(at.c_str(), 0700);
            from = slash == std::string::npos ? slash : slash + 1;
        }
        dir_ = dir;
        ok_ = copy_file(ATTRIB_HOST, host()) && copy_file(ATTRIB_LIB_A, lib_a()) && copy_file(ATTRIB_LIB_B, lib_b());
    }
    bool ok() const { return ok_; }
    const std::string &base() const { return base_; }
    const std::string &dir() const { return dir_; }
    std::string host() const { return dir_ + "/attrib host"; }
    std::string lib_a() const { return dir_ + "/libgrebe_attrib_a.so"; }
    std::string lib_b() const { return dir_ + "/libgrebe_attrib_b.so"; }

private:
    harness::ScratchDir scratch_{"grebe-attrib"};
    std::string base_, dir_;
    bool ok_ = false;
};

struct Result {
    int status = -1;
    std::string out;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the copied host with its output (standard output and error) in
// one stream, in an environment without the variables that steer the
// library.
Result run_host(const DeepCopy &d, const std::vector<std::string> &args) {
    harness::Options o;
    o.program = d.host();
    o.args = {"attrib-pyx"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"PCMON_ENABLE", std::nullopt}, {"LD_PRELOAD", std::nullopt}, {"GREBE_*", std::nullopt},
             {"SHHEAP_DIR", d.base()}};
    o.merge_stderr = true;
    harness::Result h = harness::run(o);
    Result r;
    r.status = h.status;
    r.out = std::move(h.out);
    return r;
}

class WholeProcessAttribution : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(copy_.ok()) << copy_.dir(); }
    void expect_clean(const std::vector<std::string> &args) {
        Result r = run_host(copy_, args);
        EXPECT_TRUE(r.exited_ok()) << r.status << "\n" << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("done " + args[0] + " failures=0\n"), std::string::npos) << r.out;
        last_ = r.out;
    }
    DeepCopy copy_;
    std::string last_;
};

// The program and two libraries beside it each get their own type and
// their blocks, although their names read alike in their first 80 (and
// 52) characters.
TEST_F(WholeProcessAttribution, ProgramAndTwoLibrariesInALongDirectory) {
    ASSERT_GT(copy_.dir().size(), 100u);
    expect_clean({"names", copy_.lib_a(), copy_.lib_b()});
    EXPECT_NE(last_.find("path_length=" + std::to_string(copy_.lib_a().size()) + "\n"), std::string::npos)
        << last_;
}

// A library whose text is split in two by mprotect keeps one type over
// both pieces, and its callers never rescan the map.
TEST_F(WholeProcessAttribution, SplitTextMappingKeepsItsType) { expect_clean({"split", copy_.lib_a()}); }

// A code page made writable by a hooking tool is a line with another
// permission field: the library keeps one type over all its lines.
TEST_F(WholeProcessAttribution, HookedCodePageKeepsTheLibraryType) { expect_clean({"hooked", copy_.lib_a()}); }

// With no descriptor left the scans fail: the trees and the loaded flag
// stay, the message is printed once per run of failures and never while
// grebe_lock is held.
TEST_F(WholeProcessAttribution, DescriptorExhaustionKeepsAttribution) {
    expect_clean({"fds", copy_.lib_b()});
    size_t n = 0;
    for (size_t at = last_.find("Error "); at != std::string::npos; at = last_.find("Error ", at + 1)) ++n;
    EXPECT_EQ(n, 3u) << last_;
}

// A setup that starts inside a running one of the other side leaves that
// side alone.
TEST_F(WholeProcessAttribution, NestedSetupKeepsTheOuterSide) { expect_clean({"nested"}); }

// A failed growth of the handle under the ignore flag: "GR_MEM_other",
// no end of the process, and growth again at the next setup.
TEST_F(WholeProcessAttribution, FailedGrowthIsRetried) { expect_clean({"growth", copy_.lib_b()}); }

}  // namespace
