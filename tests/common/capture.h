// Reads a child's standard output and error to their ends at once, so
// that neither pipe fills while the other is read.  Each descriptor is
// closed at its end; a descriptor of -1 is not read.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

inline void read_both_to_end(int out_fd, int err_fd, std::string *out, std::string *err) {
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dst[2] = {out, err};
    int open_fds = (out_fd >= 0) + (err_fd >= 0);
    while (open_fds) {
        if (poll(p, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
                --open_fds;
            }
        }
    }
}
