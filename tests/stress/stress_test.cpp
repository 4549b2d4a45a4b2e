// Runs the threaded stress programs in processes of their own: the short
// forms that CI runs.  GREBE_STRESS_ROUNDS asks for longer runs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs `args` with standard output and error captured together; a
// non-empty `heap_dir` is the shared-memory heap's folder.
Outcome run(const std::vector<std::string> &args, const std::string &heap_dir = "") {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (!heap_dir.empty()) setenv("SHHEAP_DIR", heap_dir.c_str(), 1);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, out};
}

// Every heap function on both heaps in `threads` threads, with dlopen
// churn and forks; every type must end where it started.
void stress(const char *threads, const char *default_rounds, const char *forks) {
    char dir[] = "/tmp/grebe stress.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char *rounds = getenv("GREBE_STRESS_ROUNDS");
    Outcome r = run({GREBE_STRESS, rounds ? rounds : default_rounds, forks, GREBE_STRESS_DL, threads}, dir);
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("stress_ok=1\n"), std::string::npos) << r.out;
}

TEST(Stress, SixteenThreadsEveryHeapFunctionDlopenFork) { stress("16", "20000", "8"); }

TEST(Stress, EightThreadsEveryHeapFunctionDlopenFork) { stress("8", "30000", "12"); }

// Threads taking turns by a barrier: the counters at every barrier and
// every high-water mark equal a serial replay, with 8 and with 16 threads.
TEST(Stress, HighWaterMarksEqualASerialReplay) {
    const char *rounds = getenv("GREBE_STRESS_ROUNDS") ? "400" : "60";
    for (const char *threads : {"8", "16"}) {
        Outcome r = run({GREBE_PEAKS, threads, rounds});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << threads << " threads\n" << r.out;
        EXPECT_NE(r.out.find("peaks_ok=1\n"), std::string::npos) << threads << " threads\n" << r.out;
    }
}

}  // namespace
