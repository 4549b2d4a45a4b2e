// A child forked while another thread is inside a report must be able to
// print reports of its own.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grebe/report.h>

#include "report/sinks.h"

namespace {

struct Holder {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    bool holding = false;
};

void *hold_report_lock(void *arg) {
    auto *h = static_cast<Holder *>(arg);
    grebe::ReportGuard serial;
    pthread_mutex_lock(&h->m);
    h->holding = true;
    pthread_cond_broadcast(&h->c);
    pthread_mutex_unlock(&h->m);
    // A report in progress: it ends by itself a little later.
    usleep(200 * 1000);
    return nullptr;
}

TEST(ReportFork, ChildPrintsWhileParentThreadHoldsReportLock) {
    Holder h;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, hold_report_lock, &h), 0);
    pthread_mutex_lock(&h.m);
    while (!h.holding) pthread_cond_wait(&h.c, &h.m);
    pthread_mutex_unlock(&h.m);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);  // a deadlocked child ends by SIGALRM
        int fd = open("/dev/null", O_WRONLY);
        grebe_int_print_stats(fd, 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    pthread_join(t, nullptr);
}

}  // namespace
