/* The command-line host of the demo service.  libgrebe looks the three
 * functions up with dlsym in the default scope, so the executable exports
 * them (it is linked with -rdynamic). */
#include "host.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define MORE_PROMPT "--More-- (space or enter: next table, q: stop)"

void demo_host_init(demo_host *host, int paging) {
    memset(host, 0, sizeof *host);
    host->out = stdout;
    host->tty_fd = -1;
    if (paging && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        host->pager = 1;
        host->tty_fd = STDIN_FILENO;
    }
}

void demo_host_begin(demo_host *host) {
    host->pages = 0;
    host->stopped = 0;
}

int cmd_prt(void *ctx, const char *text) {
    demo_host *host = ctx;
    return fputs(text, host ? host->out : stdout);
}

int cli_cmd_printf(void *ctx, const char *fmt, ...) {
    demo_host *host = ctx;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(host ? host->out : stdout, fmt, ap);
    va_end(ap);
    return n;
}

/* One key from the terminal, without waiting for a line end and without
 * echo.  Returns -1 when the terminal cannot be read. */
static int read_key(int fd) {
    struct termios saved, raw;
    if (tcgetattr(fd, &saved) != 0) return -1;
    raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return -1;
    unsigned char c = 0;
    ssize_t n = read(fd, &c, 1);
    tcsetattr(fd, TCSANOW, &saved);
    return n == 1 ? c : -1;
}

/* The pager: asked by the listings after each table.  0 stops the
 * listing, anything else goes on. */
int cli_more_output(void *ctx) {
    demo_host *host = ctx;
    if (!host) return 1;
    host->pages++;
    if (!host->pager || host->stopped) return !host->stopped;
    fputs(MORE_PROMPT, host->out);
    fflush(host->out);
    int key = read_key(host->tty_fd);
    /* Erase the prompt so that the next table starts on a clean line. */
    fprintf(host->out, "\r%*s\r", (int)strlen(MORE_PROMPT), "");
    fflush(host->out);
    if (key == 'q' || key == 'Q' || key == -1 || key == 4 /* ^D */) {
        host->stopped = 1;
        return 0;
    }
    return 1;
}
