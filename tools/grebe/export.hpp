// grebe export: what its two files share.  export.cpp reads the options
// and collects the programs' statistics into the metrics text;
// export_http.cpp serves that text over HTTP.
#pragma once

#include <stddef.h>
#include <sys/socket.h>

#include "socket_dir.h"

#define DEFAULT_ADDR "127.0.0.1"
#define DEFAULT_PORT 9647 // in the range metrics exporters use
#define DEFAULT_BUDGET_MS 5000 // for one scrape, all programs together
#define PROGRAM_TIMEOUT_MS 2000
#define FETCH_AT_ONCE 32 // programs asked at the same time
#define FETCH_STACK (128u * 1024u)
#define CLIENT_TIMEOUT_SEC 5
#define REQUEST_MEMORY (16u * 1024u) // request line and headers of one request
#define MAX_CONNECTIONS 64u // served at once; more wait in the listen queue
#define LISTEN_QUEUE 512 // connections waiting to be served
#define REQUEST_DEADLINE_SEC 5 // from connecting (or the last answer) to a whole request
#define DEFAULT_CACHE_MS 1000 // one collection serves every scrape for this long
#define KEEP_OPEN_SEC 5 // a connection this old is closed after its next answer
#define ANSWER_DEADLINE_SEC 5 // beyond the scrape's time, for a client to take a whole answer

struct export_options {
    struct sockaddr_storage addr = {};
    socklen_t addr_len = 0;
    char dir[GREBE_SOCKET_DIR_SIZE] = {};
    int budget_ms = DEFAULT_BUDGET_MS;
    int cache_ms = DEFAULT_CACHE_MS;
    const char *unix_path = nullptr; // listening on a Unix socket there
    unsigned unix_mode = 0600;
};

namespace grebe::exporter {

// The metrics text for a scrape (malloc'ed, for the server to free); null
// when out of memory (export.cpp).
char *metrics_for_scrape(const struct export_options *opt, size_t *len);

// Serves `opt` (`listen` as the user gave it, for messages) until a signal
// ends the program; the command's exit status (export_http.cpp).
int serve(struct export_options *opt, const char *listen);

}  // namespace grebe::exporter
