// Start-up shared by the shared library's _init and the static archive's
// constructor.
#pragma once

namespace grebe {

// Makes the backend choice, builds the system's own handles and resolves
// the shared-memory heap.  Runs once, before other threads exist.
void start();

}  // namespace grebe
