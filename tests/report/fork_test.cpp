// fork and the report lock: a child forked while a report is in progress
// (on another thread, or on the forking thread itself) prints reports of
// its own, and fork never waits for the report to end.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grebe/report.h>

#include "report/sinks.h"

#include "../common/harness.h"

namespace {

struct Holder {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    bool holding = false;
    bool release = false;
};

void wait_until(Holder *h, bool Holder::*flag) {
    pthread_mutex_lock(&h->m);
    while (!(h->*flag)) pthread_cond_wait(&h->c, &h->m);
    pthread_mutex_unlock(&h->m);
}

void raise_flag(Holder *h, bool Holder::*flag) {
    pthread_mutex_lock(&h->m);
    h->*flag = true;
    pthread_cond_broadcast(&h->c);
    pthread_mutex_unlock(&h->m);
}

void *hold_report_lock(void *arg) {
    auto *h = static_cast<Holder *>(arg);
    grebe::ReportGuard serial;
    raise_flag(h, &Holder::holding);
    // A report in progress, waiting for its reader: it ends only when the
    // test says so.
    wait_until(h, &Holder::release);
    return nullptr;
}

// What a child does first: reports of its own on every sink.
int quiet_printf(void *, const char *, ...) { return 0; }
int go_on(void *) { return 1; }
void child_reports() {
    int fd = open("/dev/null", O_WRONLY);
    grebe_int_print_stats(fd, 1);
    grebe_cli_more_output_fn_t saved = cli_more_output_fn;
    cli_cmd_printf_fn = quiet_printf;
    cli_more_output_fn = go_on;
    grebe_cli_int_print_stats(nullptr, 1, 0);
    cli_more_output_fn = saved;
}

// Runs `scenario` in a process of its own, so that a deadlock ends that
// process (killed at the time limit) instead of the test program.
template <typename F>
int in_own_process(F scenario) {
    harness::Options o;
    o.timeout = 20;
    return harness::run_function(o, scenario).status;
}

int fork_and_report() {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        child_reports();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

// Starts `report` on a thread of its own, waits until it is inside (it
// raises `holding`), forks, and only then lets the report end: a fork that
// waited for it would never return.  The child prints reports of its own.
int fork_during(void *(*report)(void *), Holder *h) {
    pthread_t t;
    if (pthread_create(&t, nullptr, report, h) != 0) return 2;
    wait_until(h, &Holder::holding);
    int rc = fork_and_report();
    raise_flag(h, &Holder::release);
    pthread_join(t, nullptr);
    return rc;
}

TEST(ReportFork, ForkDoesNotWaitForAnotherThreadsReport) {
    int status = in_own_process([] {
        Holder h;
        return fork_during(hold_report_lock, &h);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A listing stopped at the pager, the operator gone for coffee.
Holder *pager_holder;
int waiting_pager(void *) {
    raise_flag(pager_holder, &Holder::holding);
    wait_until(pager_holder, &Holder::release);
    return 0;
}

void *paged_listing(void *) {
    grebe_cli_int_print_stats(nullptr, 1, 0);
    return nullptr;
}

TEST(ReportFork, ForkDoesNotWaitForAnOperatorAtThePager) {
    int status = in_own_process([] {
        Holder h;
        pager_holder = &h;
        cli_cmd_printf_fn = quiet_printf;
        cli_more_output_fn = waiting_pager;
        return fork_during(paged_listing, &h);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The pager itself forks (a host's shell escape): the child finishes the
// listing it was in and prints another.
int forking_pager(void *) {
    pid_t pid = fork();
    if (pid == 0) {
        // Back in the listing, which ends here; then a report of its own.
        return 0;
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

TEST(ReportFork, ChildOfAForkInsideAReportReportsAgain) {
    int status = in_own_process([] {
        cli_cmd_printf_fn = quiet_printf;
        cli_more_output_fn = forking_pager;
        pid_t self = getpid();
        grebe_cli_int_print_stats(nullptr, 1, 0);
        cli_more_output_fn = go_on;
        if (getpid() != self) {
            // The child, after its listing ended at the pager.
            child_reports();
            _exit(0);
        }
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
