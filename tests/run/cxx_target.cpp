// A C++ program for the grebe run tests (cxxmain, linked with
// libcxxpart.so).
//
//   cxxmain rows    keeps a vector of 50000 ints made in main and one of
//                   30000 made in libcxxpart.so, then exits 0
//   cxxmain throws  a new that cannot be served goes through the program's
//                   new-handler twice and throws std::bad_alloc; the
//                   nothrow and aligned forms answer as the runtime does
//   cxxmain retry   under a bounded address space, a new that the heap
//                   cannot serve is served after the new-handler frees a
//                   reserve; the block is kept
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <new>
#include <vector>

extern "C" void *cxx_part_alloc();

static int handler_calls;
static void on_no_memory() {
    if (++handler_calls == 2) std::set_new_handler(nullptr);
}

// A size the compiler cannot see through.
static size_t opaque(size_t n) {
    volatile size_t v = n;
    return v;
}

static void *reserve;
static void free_reserve() {
    handler_calls++;
    free(reserve);
    reserve = nullptr;
    std::set_new_handler(nullptr);
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "retry") == 0) {
        struct rlimit lim = {256u << 20, 256u << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
        reserve = malloc(opaque(100u << 20));
        if (!reserve) return 2;
        while (malloc(opaque(16u << 20))) {
        }
        std::set_new_handler(free_reserve);
        static char *kept = new char[opaque(60u << 20)];
        printf("served after %d handler calls\n", kept ? handler_calls : -1);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "rows") == 0) {
        static std::vector<int> *mine = new std::vector<int>(50000);
        static void *theirs = cxx_part_alloc();
        printf("kept %zu and %s\n", mine->size(), theirs ? "a vector" : "nothing");
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "throws") == 0) {
        std::set_new_handler(on_no_memory);
        try {
            char *p = new char[opaque(0xF0000000u)];
            printf("served %p\n", (void *)p);
        } catch (const std::bad_alloc &) {
            printf("bad_alloc after %d handler calls\n", handler_calls);
        }
        char *q = new (std::nothrow) char[opaque(0xF0000000u)];
        printf("nothrow: %s\n", q ? "block" : "null");
        struct alignas(256) Wide {
            char bytes[300];
        };
        Wide *w = new Wide;
        printf("aligned: %s\n", reinterpret_cast<uintptr_t>(w) % 256 ? "no" : "yes");
        delete w;
        Wide *n = new (std::nothrow) Wide[3];
        printf("aligned nothrow: %s\n", n && reinterpret_cast<uintptr_t>(n) % 256 == 0 ? "yes" : "no");
        delete[] n;
        try {
            Wide *big = new Wide[opaque(0xF00000u)];
            printf("served %p\n", (void *)big);
        } catch (const std::bad_alloc &) {
            printf("aligned bad_alloc\n");
        }
        std::vector<int> v(1000, 7);
        v.resize(5000);
        printf("vector %zu\n", v.size());
        return 0;
    }
    return 2;
}
