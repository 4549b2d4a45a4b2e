# Found by find_package(grebe) in a build for another architecture than
# the installed libgrebe's (the real package lies in lib/<multiarch>/, where
# only an i386 build looks).  It says how to configure instead.
set(grebe_FOUND FALSE)
get_filename_component(_grebe_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(grebe_NOT_FOUND_MESSAGE
  "grebe is a 32-bit x86 (i386) library; configure with -DCMAKE_TOOLCHAIN_FILE=${_grebe_prefix}/@CMAKE_INSTALL_LIBDIR@/cmake/grebe/toolchain-i386.cmake")
unset(_grebe_prefix)
