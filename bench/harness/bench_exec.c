/* Runs one program and reports its wall time and peak resident set size.
 *
 *   bench_exec [-a ARGV0] [-e NAME=VALUE]... [-i IN] [-o OUT] [-r ERR] -- PROG ARGS...
 *
 * The environment settings apply to the child only (so that a preloaded
 * library never measures this program itself).  Prints one line:
 *   <wall seconds> <peak RSS in KiB> <exit status>
 * where the exit status is 128 + signal for a child ended by a signal. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void redirect(const char *path, int fd, int flags) {
    if (!path) return;
    int f = open(path, flags, 0644);
    if (f < 0 || dup2(f, fd) < 0) {
        perror(path);
        _exit(127);
    }
    close(f);
}

int main(int argc, char **argv) {
    const char *argv0 = NULL, *in = NULL, *out = NULL, *err = NULL;
    char *envs[32];
    int nenv = 0, opt;
    while ((opt = getopt(argc, argv, "+a:e:i:o:r:")) != -1) {
        switch (opt) {
        case 'a': argv0 = optarg; break;
        case 'e':
            if (nenv == 32 || !strchr(optarg, '=')) return 2;
            envs[nenv++] = optarg;
            break;
        case 'i': in = optarg; break;
        case 'o': out = optarg; break;
        case 'r': err = optarg; break;
        default: return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: %s [-a ARGV0] [-e NAME=VALUE]... [-i IN] [-o OUT] [-r ERR] -- PROG ARGS...\n",
                argv[0]);
        return 2;
    }
    char **child = &argv[optind];
    const char *prog = child[0];

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        for (int i = 0; i < nenv; ++i) putenv(envs[i]);
        redirect(in, 0, O_RDONLY);
        redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
        if (argv0) child[0] = (char *)argv0;
        execvp(prog, child);
        perror(prog);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("wait4");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec / 1e6;
    printf("%.6f %ld %d %.6f\n", wall, ru.ru_maxrss, code, cpu);
    return 0;
}
