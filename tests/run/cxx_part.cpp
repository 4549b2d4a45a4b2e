// A shared object of the C++ fixture: its blocks belong to its own row.
#include <vector>

extern "C" void *cxx_part_alloc() { return new std::vector<int>(30000); }
