// Runs the threaded stress program in a process of its own: the short form
// that CI runs.  GREBE_STRESS_ROUNDS asks for a longer run.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run_stress(const std::string &rounds, const std::string &forks, const std::string &heap_dir,
                   const std::string &threads = "8") {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("SHHEAP_DIR", heap_dir.c_str(), 1);
        execl(GREBE_STRESS, GREBE_STRESS, rounds.c_str(), forks.c_str(), GREBE_STRESS_DL, threads.c_str(),
              static_cast<char *>(nullptr));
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

TEST(Stress, SixteenThreadsEveryHeapFunctionDlopenFork) {
    char dir[] = "/tmp/grebe stress.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char *rounds = getenv("GREBE_STRESS_ROUNDS");
    Outcome r = run_stress(rounds ? rounds : "20000", "8", dir, "16");
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("stress_ok=1\n"), std::string::npos) << r.out;
}

TEST(Stress, EightThreadsEveryHeapFunctionDlopenFork) {
    char dir[] = "/tmp/grebe stress.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char *rounds = getenv("GREBE_STRESS_ROUNDS");
    Outcome r = run_stress(rounds ? rounds : "30000", "12", dir);
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("stress_ok=1\n"), std::string::npos) << r.out;
}

// Threads taking turns by a barrier: the counters at every barrier and
// every high-water mark equal a serial replay, with 8 and with 16 threads.
Outcome run_peaks(const char *threads, const char *rounds) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl(GREBE_PEAKS, GREBE_PEAKS, threads, rounds, static_cast<char *>(nullptr));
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

TEST(Stress, HighWaterMarksEqualASerialReplay) {
    const char *rounds = getenv("GREBE_STRESS_ROUNDS") ? "400" : "60";
    for (const char *threads : {"8", "16"}) {
        Outcome r = run_peaks(threads, rounds);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << threads << " threads\n" << r.out;
        EXPECT_NE(r.out.find("peaks_ok=1\n"), std::string::npos) << threads << " threads\n" << r.out;
    }
}

}  // namespace
