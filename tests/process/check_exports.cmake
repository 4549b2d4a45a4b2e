# Checks that the shared library exports exactly the names of the export
# lists (nm -D), among them the C++ allocation functions and the other
# documented additions as functions, and that it needs
# no C++ runtime (readelf -d).
#   -DLIB=<libgrebe.so> -DLIST=<exports.txt> -DNM=<nm> -DREADELF=<readelf>
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${syms}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
file(STRINGS ${LIST} listed REGEX "^[A-Za-z_]")
foreach(name ${listed})
  list(FIND exported ${name} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} is listed but not exported by ${LIB}")
  endif()
endforeach()
foreach(name ${exported})
  list(FIND listed ${name} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} is exported by ${LIB} but not listed")
  endif()
endforeach()
# The whole operator new and delete family of the i386 C++ ABI.
foreach(name _Znwj _Znaj _ZnwjRKSt9nothrow_t _ZnajRKSt9nothrow_t _ZnwjSt11align_val_t
    _ZnajSt11align_val_t _ZnwjSt11align_val_tRKSt9nothrow_t _ZnajSt11align_val_tRKSt9nothrow_t
    _ZdlPv _ZdaPv _ZdlPvj _ZdaPvj _ZdlPvRKSt9nothrow_t _ZdaPvRKSt9nothrow_t _ZdlPvSt11align_val_t
    _ZdaPvSt11align_val_t _ZdlPvjSt11align_val_t _ZdaPvjSt11align_val_t
    _ZdlPvSt11align_val_tRKSt9nothrow_t _ZdaPvSt11align_val_tRKSt9nothrow_t)
  if(NOT syms MATCHES "[ \n]T ${name}\n")
    message(FATAL_ERROR "${LIB} does not export ${name} as a function")
  endif()
endforeach()
# The other documented additions, functions too.
foreach(name dlclose aligned_alloc malloc_usable_size grebe_name_selects_tracking)
  if(NOT syms MATCHES "[ \n]T ${name}\n")
    message(FATAL_ERROR "${LIB} does not export ${name} as a function")
  endif()
endforeach()
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dyn)
if(dyn MATCHES "NEEDED[^\n]*\\[lib(stdc\\+\\+|gcc_s)[^]]*\\]")
  message(FATAL_ERROR "${LIB} needs the C++ runtime: ${CMAKE_MATCH_0}")
endif()
list(LENGTH exported n)
message(STATUS "${LIB}: ${n} names exported, as listed")
