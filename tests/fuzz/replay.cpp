// Runs a fuzz target over the files and directories named on the command
// line (a seed corpus, or inputs a fuzzer found), once each, and says how
// many it ran.  A target that fails ends the run as it would under the
// fuzzer.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
// A target that cannot work here says why after its initialisation; the
// replay then skips (ctest's SKIP_RETURN_CODE) instead of passing without
// having run anything.
extern "C" __attribute__((weak)) const char *grebe_fuzz_skip_reason(void);

namespace {

bool run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    // An input of its own length, so that a read past it is seen.
    uint8_t *input = static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) memcpy(input, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(input, bytes.size());
    free(input);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (grebe_fuzz_skip_reason) {
        if (const char *why = grebe_fuzz_skip_reason()) {
            fprintf(stderr, "replay: skipped: %s\n", why);
            return 77;
        }
    }
    unsigned ran = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: no such input %s\n", argv[i]);
            return 2;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            if (DIR *d = opendir(argv[i])) {
                while (dirent *e = readdir(d))
                    if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
                closedir(d);
            }
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string &f : files) {
            if (!run_file(f)) return 2;
            ran++;
        }
    }
    fprintf(stderr, "replay: %u inputs ran\n", ran);
    return ran ? 0 : 2;
}
