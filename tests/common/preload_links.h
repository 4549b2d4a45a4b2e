// LD_PRELOAD for whole-process tests.  The loader splits LD_PRELOAD at
// blanks and colons, and the build may lie under a path that holds them:
// the libraries are preloaded through links in a private directory of the
// test's own, removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

class PreloadLinks {
public:
    explicit PreloadLinks(const std::vector<std::string> &libs) {
        if (!dir_.ok()) return;
        for (size_t i = 0; i < libs.size(); ++i) {
            std::string link = dir_.sub(std::to_string(i) + ".so");
            char *real = realpath(libs[i].c_str(), nullptr);
            std::string target = real ? real : libs[i];
            free(real);
            if (symlink(target.c_str(), link.c_str()) != 0) continue;
            value_ += (value_.empty() ? "" : ":") + link;
        }
    }
    PreloadLinks(const PreloadLinks &) = delete;
    PreloadLinks &operator=(const PreloadLinks &) = delete;
    std::string env() const { return "LD_PRELOAD=" + value_; }

private:
    harness::ScratchDir dir_{"grebe-preload"};  // no blank or colon in its path
    std::string value_;
};
