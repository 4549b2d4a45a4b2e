# The parts of the library that run outside the allocator, as a static
# library of their own: the bitset, the dump-file name parser and reader,
# the map-line parser and the library trees, the table formatting and its
# sinks, with standalone.cpp in place of the rest of the library.  Built
# with sanitizers (tests/sanitize) and with fuzzing instrumentation
# (tests/fuzz); `flags` are compile and link options for it and its users.
set(GREBE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

function(grebe_pure_library name flags)
  set(src ${PROJECT_SOURCE_DIR}/src)
  add_library(${name} STATIC
    ${src}/bitset/core.cpp ${src}/bitset/algebra.cpp ${src}/bitset/ranges.cpp ${src}/bitset/text.cpp
    ${src}/dumpfile/name.cpp ${src}/dumpfile/reader.cpp
    ${src}/attrib/maps.cpp ${src}/attrib/trees.cpp
    ${src}/report/table.cpp ${src}/report/sinks.cpp
    ${PROJECT_SOURCE_DIR}/tests/sanitize/standalone.cpp)
  target_compile_options(${name} PRIVATE ${flags} -fno-exceptions -fno-rtti -Wall -Wextra)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${src})
  target_link_libraries(${name} PUBLIC PkgConfig::GLIB pcmon bitkit Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${name} INTERFACE ${flags})
endfunction()
