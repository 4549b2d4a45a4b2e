// A 64-bit integer model of a standard set for the bitset tests: model bit
// 63 - i is set bit i, so the model is the 8 storage bytes read as one
// big-endian value.  Plus a deterministic random source of sets.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <grebe/bitset.h>

namespace bitset_test {

inline uint64_t bit_of(int i) { return 1ull << (63 - i); }

inline uint64_t model_of(const grebe_bitset &s) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | s.bytes[k];
    return v;
}

inline grebe_bitset set_of_model(uint64_t v) {
    grebe_bitset s;
    grebe_bitset_init(&s);
    for (int k = 7; k >= 0; --k, v >>= 8) s.bytes[k] = (uint8_t)v;
    return s;
}

inline grebe_bitset set_of(std::initializer_list<int> bits) {
    grebe_bitset s;
    grebe_bitset_init(&s);
    for (int b : bits) grebe_bitset_set_bit(&s, b);
    return s;
}

inline grebe_bitset full_set() {
    grebe_bitset s;
    grebe_bitset_init(&s);
    grebe_bitset_fill(&s);
    return s;
}

inline bool has(uint64_t v, int i) { return (v & bit_of(i)) != 0; }

// Bits start to start + len - 1 (within 0 to 63).
inline uint64_t range_model(int start, int len) {
    uint64_t r = 0;
    for (int i = start; i < start + len && i < 64; ++i)
        if (i >= 0) r |= bit_of(i);
    return r;
}

// Runs of set bits of v, ascending.
inline std::vector<std::pair<int, int>> runs_of(uint64_t v) {
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < 64; ++i) {
        if (!has(v, i)) continue;
        int j = i;
        while (j + 1 < 64 && has(v, j + 1)) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    return runs;
}

inline std::string item_text(std::pair<int, int> run) {
    return run.first == run.second ? std::to_string(run.first)
                                   : std::to_string(run.first) + "-" + std::to_string(run.second);
}

inline std::string text_of(uint64_t v) {
    std::string t;
    for (const auto &r : runs_of(v)) t += (t.empty() ? "" : ",") + item_text(r);
    return t;
}

// splitmix64: a fixed sequence, so every failure can be replayed.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return (int)(next() % (uint64_t)n); }
    // Sets of varied density and shape: uniform, sparse, dense, runs,
    // empty and full.
    uint64_t set() {
        switch (below(7)) {
            case 0: return next() & next() & next();
            case 1: return next() | next() | next();
            case 2: return 0;
            case 3: return ~0ull;
            case 4: {
                const int s = below(64);
                return range_model(s, below(65 - s));
            }
            default: return next();
        }
    }

private:
    uint64_t state_;
};

// Everything fn writes on standard output while it runs.
template <typename Fn>
std::string captured_stdout(Fn fn) {
    fflush(stdout);
    FILE *tmp = tmpfile();
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

}  // namespace bitset_test
