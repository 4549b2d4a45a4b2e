/* The demo service's command prompt: one command a line on standard
 * input, its answer on standard output (the listings through the host's
 * pager on a terminal). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/registry.h>
#include <grebe/report.h>

#include "service.h"

static void help(void) {
    printf("Commands:\n"
           "  help                                     this list\n"
           "  show memory [private|shared] [uuid N] [summary]\n"
           "                                           statistics of the process heap (private,\n"
           "                                           the default) or of shared memory; one\n"
           "                                           library with uuid N; summaries only\n"
           "  debug on|off                             add the diagnostic section to listings\n"
           "  dump DIR                                 write one dump file per private handle\n"
           "                                           into the directory DIR\n"
           "  traceback count|stats|detail             the traceback library's reports (it\n"
           "                                           records only in processes that run\n"
           "                                           the traceback backend)\n"
           "  work N                                   N more rounds of work (1 to 1000)\n"
           "  quit                                     end the service\n");
}

/* A whole decimal number from lo to hi, or -1. */
static long number(const char *text, long lo, long hi) {
    if (!text || !*text) return -1;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return -1;
    return v;
}

static void show_memory(demo_host *host, char **words, int n) {
    uint32_t is_sm = 0, libid = 0;
    int detail = 1;
    for (int i = 0; i < n; ++i) {
        if (!strcmp(words[i], "private")) {
            is_sm = 0;
        } else if (!strcmp(words[i], "shared")) {
            is_sm = 1;
        } else if (!strcmp(words[i], "summary")) {
            detail = 0;
        } else if (!strcmp(words[i], "uuid") && i + 1 < n) {
            long v = number(words[++i], 1, GREBE_MAX_LIBID - 1);
            if (v < 0) {
                printf("uuid: a library identifier from 1 to %u, please\n", GREBE_MAX_LIBID - 1);
                return;
            }
            libid = (uint32_t)v;
        } else {
            printf("show memory [private|shared] [uuid N] [summary]\n");
            return;
        }
    }
    grebe_int_cli_dump_memstats(host, libid, detail, is_sm);
}

/* rest: the line after the command's name, blanks inside kept (a folder
 * may have them), those around it removed; NULL when there is nothing. */
static int command(demo_host *host, char **words, int n, const char *rest) {
    const char *c = words[0];
    if (!strcmp(c, "help") || !strcmp(c, "?")) {
        help();
    } else if (!strcmp(c, "quit") || !strcmp(c, "exit")) {
        return 1;
    } else if (!strcmp(c, "show") && n >= 2 && !strcmp(words[1], "memory")) {
        show_memory(host, words + 2, n - 2);
    } else if (!strcmp(c, "debug") && n == 2 && (!strcmp(words[1], "on") || !strcmp(words[1], "off"))) {
        grebe_extended_debug = !strcmp(words[1], "on");
        printf("debug %s: listings %s the diagnostic section\n", words[1],
               grebe_extended_debug ? "end with" : "leave out");
    } else if (!strcmp(c, "dump")) {
        /* The folder is checked here, so that a wrong one gets one line in
         * the demo's words rather than the library's message per handle. */
        struct stat st;
        const char *dir = rest;
        if (n < 2 || !dir)
            printf("dump DIR: the folder to write the dump files into, please\n");
        else if (stat(dir, &st) != 0)
            printf("dump: cannot write into %s: %s\n", dir, strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            printf("dump: cannot write into %s: it is not a directory\n", dir);
        else if (access(dir, W_OK | X_OK) != 0)
            printf("dump: cannot write into %s: %s\n", dir, strerror(errno));
        else if (demo_dump_to(dir, demo_service_realm(), GREBE_NO_SLOT, NULL, 0) != 0)
            printf("dump: nothing was written to %s\n", dir);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "count")) {
        grebe_int_cli_show_trcbk_count(host, 1);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "stats")) {
        grebe_int_cli_trcbk_dump_memstats(host, 1);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "detail")) {
        grebe_int_cli_detail_dump_memstats(host, 1);
    } else if (!strcmp(c, "work") && n == 2) {
        long rounds = number(words[1], 1, 1000);
        if (rounds < 0) printf("work N: N from 1 to 1000, please\n");
        else demo_service_work((unsigned)rounds);
    } else if (!strcmp(c, "work")) {
        printf("work N: N from 1 to 1000, please\n");
    } else if (!strcmp(c, "show")) {
        printf("show memory [private|shared] [uuid N] [summary]\n");
    } else if (!strcmp(c, "debug")) {
        printf("debug on|off\n");
    } else if (!strcmp(c, "dump")) {
        printf("dump DIR: one directory, please\n");
    } else if (!strcmp(c, "traceback") && n == 1) {
        printf("traceback count|stats|detail\n");
    } else {
        /* The word as typed, its control characters as escapes, so that
         * nothing of it reaches the terminal as a control sequence. */
        printf("unknown command \"");
        for (const unsigned char *p = (const unsigned char *)c; *p; ++p) {
            if (*p < 0x20 || *p == 0x7f)
                printf("\\x%02x", *p);
            else
                putchar(*p);
        }
        printf("\"; type help for the list\n");
    }
    return 0;
}

int demo_prompt(demo_host *host) {
    printf("Interactive demo service. Type help for the commands, quit to end.\n");
    char line[512];
    for (;;) {
        printf("grebe-demo> ");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin)) {
            printf("\n");
            break;
        }
        if (!strchr(line, '\n') && !feof(stdin)) {
            /* The rest of a line too long for the buffer is dropped, not
             * taken for a command of its own. */
            int ch;
            while ((ch = getchar()) != EOF && ch != '\n') {
            }
            printf("line too long (at most %zu characters); ignored\n", sizeof line - 2);
            continue;
        }
        char raw[sizeof line];
        memcpy(raw, line, sizeof raw);
        char *words[16];
        int n = 0;
        for (char *tok = strtok(line, " \t\r\n"); tok && n < 16; tok = strtok(NULL, " \t\r\n"))
            words[n++] = tok;
        if (!n) continue;
        char *rest = NULL;
        if (n >= 2) {
            rest = raw + (words[1] - line);
            size_t len = strlen(rest);
            while (len && strchr(" \t\r\n", rest[len - 1])) rest[--len] = '\0';
        }
        demo_host_begin(host);
        int done = command(host, words, n, rest);
        fflush(stdout);
        if (done) break;
    }
    return 0;
}
