// Dump records built by hand, in either byte order, for the reader and tool
// tests, and a capture of descriptor 1.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <grebe/dumpfile.h>

namespace dumptest {

struct TypeSpec {
    const char *name;
    uint32_t index;
    uint32_t cur_allocs, max_allocs, cur_bytes, max_bytes;
};

struct HandleDesc {
    const char *name;
    uint32_t libid;
    std::vector<TypeSpec> types;
};

inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v, bool big) {
    if (big) v = __builtin_bswap32(v);
    memcpy(b.data() + at, &v, 4);
}

// One record as a writer of the given byte order lays it out: the order
// word (0, or 00 00 00 01 from a big-endian writer), then the image with
// every 32-bit field in the writer's order and the type index where that
// writer's compiler puts the 10-bit field (low bits on little-endian, the
// top 10 bits on big-endian).  ntypes_claim overrides the ntypes field.
inline std::vector<uint8_t> make_record(const HandleDesc &h, bool big, int64_t ntypes_claim = -1) {
    std::vector<uint8_t> b(GREBE_DUMP_RECORD_SIZE(h.types.size()), 0);
    put32(b, 0, big ? 1u : 0u, true);
    const size_t img = GREBE_DUMP_IMAGE_OFFSET;
    put32(b, img + offsetof(grebe_hdl, libid), h.libid, big);
    strncpy(reinterpret_cast<char *>(b.data() + img + offsetof(grebe_hdl, name)), h.name, GREBE_HDL_NAME_LEN);
    put32(b, img + offsetof(grebe_hdl, magic), GREBE_MAGIC_VALID, big);
    uint32_t n = ntypes_claim >= 0 ? static_cast<uint32_t>(ntypes_claim) : static_cast<uint32_t>(h.types.size());
    put32(b, img + offsetof(grebe_hdl, ntypes), n, big);
    put32(b, img + offsetof(grebe_hdl, max_types), static_cast<uint32_t>(h.types.size()), big);
    for (size_t i = 0; i < h.types.size(); ++i) {
        const TypeSpec &t = h.types[i];
        size_t e = img + offsetof(grebe_hdl, types) + i * sizeof(grebe_type_entry);
        strncpy(reinterpret_cast<char *>(b.data() + e), t.name, GREBE_TYPE_NAME_LEN);
        put32(b, e + offsetof(grebe_type_entry, bits), big ? t.index << 22 : t.index, big);
        put32(b, e + offsetof(grebe_type_entry, cur_allocs), t.cur_allocs, big);
        put32(b, e + offsetof(grebe_type_entry, max_allocs), t.max_allocs, big);
        put32(b, e + offsetof(grebe_type_entry, cur_bytes), t.cur_bytes, big);
        put32(b, e + offsetof(grebe_type_entry, max_bytes), t.max_bytes, big);
    }
    return b;
}

// The built-in handle of the worked report example, and one with names and
// counters that fill their columns.
inline HandleDesc builtin_example() {
    return {"Grebe Library",
            103,
            {{"GR_MEM_other", 0, 0, 0, 0, 0},
             {"GR_MEM_grebe_default", 1, 0, 0, 0, 0},
             {"GR_MEM_grebe_hdl", 2, 3, 3, 1248, 1248},
             {"GR_MEM_grebe_info", 3, 12, 14, 576, 672},
             {"GR_MEM_grebe_lib_name", 4, 12, 14, 1210, 1400}}};
}

// Everything written to descriptor 1 (printf and write alike) between
// construction and take().
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        mem_ = memfd_create("capture", MFD_CLOEXEC);
        saved_ = dup(1);
        dup2(mem_, 1);
    }
    ~StdoutCapture() {
        if (saved_ >= 0) take();
    }
    std::string take() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t pos = 0;
        while ((n = pread(mem_, buf, sizeof buf, pos)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            pos += n;
        }
        close(mem_);
        return out;
    }

private:
    int mem_ = -1;
    int saved_ = -1;
};

inline std::string without_nuls(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\0') out += c;
    return out;
}

}  // namespace dumptest
