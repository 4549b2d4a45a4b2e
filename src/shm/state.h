// The restart state file: outcome codes of the start-up step.
#pragma once

#include <stdint.h>

namespace grebe {

constexpr int32_t kStatusNone = 0;      // no earlier state
constexpr int32_t kStatusRestored = 1;  // earlier state restored
constexpr int32_t kStatusDamaged = 2;   // earlier state found damaged, discarded

}  // namespace grebe
