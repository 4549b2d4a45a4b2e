/* Writes N lines of text for the sort workload: a word of random letters,
 * a number and a tag, in a fixed pseudo-random order.
 *
 *   bench_gen_lines N > FILE */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    uint32_t n = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 300000;
    uint32_t s = 2463534242u;
    for (uint32_t i = 0; i < n; ++i) {
        char word[24];
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        uint32_t len = 4 + s % 16, r = s;
        for (uint32_t k = 0; k < len; ++k) {
            word[k] = (char)('a' + r % 26);
            r = r * 1103515245u + 12345u;
        }
        word[len] = '\0';
        printf("%s %u tag%u\n", word, r % 100000, i % 37);
    }
    return 0;
}
