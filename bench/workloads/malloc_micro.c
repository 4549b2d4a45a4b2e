/* malloc/free churn over a live set of blocks of random sizes.
 *
 *   bench_malloc_micro THREADS OPS_PER_THREAD [LIVE] [SEED]
 *
 * Every thread keeps its own LIVE blocks (default 10000) of 8 to 512 bytes;
 * each operation frees one block picked at random and allocates a new one
 * of a new random size in its place.  The first and last byte of every
 * block are written so that the memory is really used. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct worker {
    uint32_t ops;
    uint32_t live;
    uint32_t seed;
    uint32_t sum;
};

static inline uint32_t next_rand(uint32_t *s) {
    /* xorshift32: cheap and the same on every run */
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

static inline unsigned char *fresh_block(uint32_t *s) {
    uint32_t size = 8 + next_rand(s) % 505;
    unsigned char *p = malloc(size);
    if (!p) {
        fprintf(stderr, "malloc(%u) failed\n", size);
        exit(1);
    }
    p[0] = (unsigned char)size;
    p[size - 1] = 1;
    return p;
}

static void *run(void *arg) {
    struct worker *w = arg;
    unsigned char **blocks = calloc(w->live, sizeof *blocks);
    if (!blocks) exit(1);
    uint32_t s = w->seed;
    for (uint32_t i = 0; i < w->live; ++i) blocks[i] = fresh_block(&s);
    uint32_t sum = 0;
    for (uint32_t n = 0; n < w->ops; ++n) {
        uint32_t i = next_rand(&s) % w->live;
        sum += blocks[i][0];
        free(blocks[i]);
        blocks[i] = fresh_block(&s);
    }
    for (uint32_t i = 0; i < w->live; ++i) free(blocks[i]);
    free(blocks);
    w->sum = sum;
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s THREADS OPS_PER_THREAD [LIVE] [SEED]\n", argv[0]);
        return 2;
    }
    uint32_t threads = (uint32_t)strtoul(argv[1], NULL, 0);
    uint32_t ops = (uint32_t)strtoul(argv[2], NULL, 0);
    uint32_t live = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 0) : 10000;
    uint32_t seed = argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 0) : 12345;
    if (threads < 1 || threads > 64 || live < 1) return 2;

    struct worker w[64];
    pthread_t tid[64];
    for (uint32_t t = 0; t < threads; ++t) {
        w[t].ops = ops;
        w[t].live = live;
        w[t].seed = seed + 7919 * t;
        w[t].sum = 0;
    }
    if (threads == 1) {
        run(&w[0]);
    } else {
        for (uint32_t t = 0; t < threads; ++t)
            if (pthread_create(&tid[t], NULL, run, &w[t]) != 0) return 1;
        for (uint32_t t = 0; t < threads; ++t) pthread_join(tid[t], NULL);
    }
    uint32_t sum = 0;
    for (uint32_t t = 0; t < threads; ++t) sum += w[t].sum;
    printf("%u\n", sum);
    return 0;
}
