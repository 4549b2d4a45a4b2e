/* grebe demo: runs the demo service through its supervisor, grebe-demo,
 * which lives next to this program once installed and in the demo's
 * folder of the build tree. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "options.hpp"

void grebe_demo_usage(FILE *out) {
    fputs("Usage: grebe demo [--interactive]\n"
          "\n"
          "Runs the demo service under libgrebe.  Without an argument it runs a\n"
          "scripted session of a few seconds and exits.\n"
          "\n"
          "Options:\n"
          "  --interactive   a command prompt instead (type help there)\n"
          "  -h, --help      this text\n"
          "  --version       the version, and the backend of this process\n",
          out);
}

int grebe_demo_main(int argc, char **argv) {
    /* The demo reads its own arguments; help and version are the tool's. */
    grebe::Options opts("demo", grebe_demo_usage, {.pass_unknown = true});
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;

    std::error_code err;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", err);
    if (err || self.empty()) {
        grebe::error("cannot find its own program file: {}", strerror(err ? err.value() : ENOENT));
        return GREBE_EXIT_FAILURE;
    }
    std::filesystem::path here = self.parent_path();
    for (const std::filesystem::path &path : {here / "grebe-demo", here / ".." / "demo" / "grebe-demo"}) {
        if (access(path.c_str(), X_OK) != 0) continue;
        std::vector<char *> args{const_cast<char *>(path.c_str())};
        for (const std::string &word : opts.operands()) args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        fflush(nullptr);
        execv(path.c_str(), args.data());
        grebe::error("cannot run {}: {}", path.string(), strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    grebe::error("the demo (grebe-demo) is not installed next to this program");
    return GREBE_EXIT_FAILURE;
}
