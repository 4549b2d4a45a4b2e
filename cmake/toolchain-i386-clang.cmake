# As toolchain-i386.cmake, with clang: for the libFuzzer build (scripts/fuzz.sh).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-i386.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
