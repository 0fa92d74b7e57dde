# Precompiled headers. The standard and system headers nearly every file
# includes (and GoogleTest in the tests) took about half of each file's
# compile time; they are parsed once per build instead. One header serves
# all the layers and one all the test binaries: each is owned by a carrier
# target compiled with exactly the flags of the targets that reuse it (a
# mismatch is a -Winvalid-pch error, not a silent slow build). Only
# outside headers go in, so editing the tree's own headers never rebuilds
# them; a file still includes what it uses.
# g++ compiling against a precompiled header reports flow warnings inside
# the standard library (stringop-overflow, array-bounds) that the same file
# parsed from text does not; under the sanitizers' instrumentation they
# come up in test code too. The ASan build keeps its header and lets those
# two stay warnings (the plain build is the warning gate); the TSan build,
# not checked that way, parses the headers.
set(pch_default ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND Q9_TSAN)
  set(pch_default OFF)
endif()
option(Q9_PCH "Precompile the common standard and system headers" ${pch_default})
if(Q9_PCH AND Q9_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (Q9_SANITIZE OR Q9_TSAN))
  list(APPEND Q9_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow)
endif()

# ccache caches the precompiled headers and the files compiled with them
# only when told to ignore the compiler's own time macros and the header's
# fresh timestamps; the launcher passes that on, over the user's settings.
if(Q9_PCH AND CCACHE_PROGRAM)
  set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

set(Q9_PCH_LAYER_HEADERS
    <algorithm> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map> <memory>
    <mutex> <set> <string> <string_view> <vector>
    <fcntl.h> <sys/stat.h> <unistd.h>)
set(Q9_PCH_TEST_HEADERS ${Q9_PCH_LAYER_HEADERS}
    <gtest/gtest.h> <atomic> <chrono> <fstream> <random> <sstream> <thread>
    <signal.h> <sys/wait.h>)

# An object library of one empty file whose precompiled header others
# reuse; the caller gives it the flags of those targets.
function(q9_pch_carrier name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Carries a precompiled header.\n")
  add_library(${name} OBJECT ${src})
  set(headers ${ARGN})
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# The target compiles with the carrier's header (when there is one).
function(q9_reuse_pch target carrier)
  if(TARGET ${carrier})
    target_precompile_headers(${target} REUSE_FROM ${carrier})
  endif()
endfunction()
