// Marks a definition as part of libgrebe's exported interface.  The names
// must also appear in the exports.list of the folder that defines them.
#pragma once

#define GREBE_API extern "C" __attribute__((visibility("default")))
#define GREBE_HIDDEN __attribute__((visibility("hidden")))

// For exported variables defined with an initializer; their headers give
// them C linkage.
#define GREBE_DATA __attribute__((visibility("default")))
