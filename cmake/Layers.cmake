# One static library per layer folder. Sources are every *.cc in the
# folder and its family subfolders except the programs' main files (*_main.cc), so a new source file
# needs no edit here. A layer without sources yet is an interface target.

option(Q9_WERROR "Warnings are errors (the g++ build's gate; other compilers warn differently)" ON)
set(Q9_WARNINGS -Wall -Wextra -Wshadow)
# clang's diagnostics of unused private fields and constants have no g++
# counterpart: fields and constants kept for code still to come would
# make the clang builds (the fuzz build) noisy, not safer.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND Q9_WARNINGS -Wno-unused-private-field -Wno-unused-const-variable)
endif()
if(Q9_WERROR)
  list(APPEND Q9_WARNINGS -Werror)
  # g++ 12 at -O3 reports overlapping copies inside std::string's own
  # operator+ and assign (a false report of that release's library); in
  # the -O3 build they stay warnings. The -O2 build keeps them errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND Q9_WARNINGS -Wno-error=restrict)
  endif()
endif()
# Sources that still shadow names: warned about, not yet refused. Remove
# an entry once its file is clean.
set(Q9_SHADOW_PENDING)

# Applies the pending list to the sources of the calling directory.
function(q9_shadow_pending)
  foreach(f ${Q9_SHADOW_PENDING})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${f})
      set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES COMPILE_OPTIONS -Wno-error=shadow)
    endif()
  endforeach()
endfunction()
q9_shadow_pending()
# Line tables (-g1) are all a sanitizer report or a backtrace needs, at a
# fraction of the disk of full debug info; make's builds ask for them.
set(Q9_DEBUG_INFO full CACHE STRING "Debug info: full or lines")
if(Q9_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
endif()
set(Q9_SAN_FLAGS "")
if(Q9_SANITIZE)
  set(Q9_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${Q9_SAN_FLAGS})
  add_link_options(${Q9_SAN_FLAGS})
  # The sanitizers' own advice: -O1 keeps reports exact and makes a third
  # of -O0's code, which the tests spawn in hundreds of processes.
  # Sanitizer checks make gcc's maybe-uninitialized warning misfire in
  # libstdc++; the plain build stays the warning gate.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O1 -Wno-maybe-uninitialized)
  endif()
endif()
option(Q9_TSAN "Build with ThreadSanitizer (not with Q9_SANITIZE)" OFF)
if(Q9_TSAN)
  if(Q9_SANITIZE)
    message(FATAL_ERROR "Q9_TSAN and Q9_SANITIZE cannot be combined")
  endif()
  set(Q9_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${Q9_SAN_FLAGS})
  add_link_options(${Q9_SAN_FLAGS})
endif()

# Fuzz builds (clang): the libraries carry libFuzzer's coverage
# instrumentation too, not only each target's own file, so that a target
# is guided by the code it exercises. The targets add -fsanitize=fuzzer
# (tests/CMakeLists.txt).
option(Q9_FUZZ "Build fuzz targets with libFuzzer (needs clang)" OFF)
if(Q9_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "Q9_FUZZ needs clang (CXX=clang++-16)")
  endif()
  set(Q9_FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Pch.cmake)
# The layers' precompiled header, with the layers' own flags.
if(Q9_PCH)
  q9_pch_carrier(q9_pch_layers ${Q9_PCH_LAYER_HEADERS})
  target_compile_options(q9_pch_layers PRIVATE ${Q9_WARNINGS} ${Q9_FUZZ_LIB_FLAGS})
  target_include_directories(q9_pch_layers PRIVATE ${CMAKE_SOURCE_DIR})
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(MINIZIP IMPORTED_TARGET minizip)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# External libraries each layer needs beyond its lower layers.
set(Q9_EXTERN_support OpenSSL::Crypto Threads::Threads PkgConfig::PCRE2)
set(Q9_EXTERN_sys ZLIB::ZLIB)
if(MINIZIP_FOUND)
  list(APPEND Q9_EXTERN_sys PkgConfig::MINIZIP)
endif()
set(Q9_EXTERN_net OpenSSL::SSL)
set(Q9_EXTERN_server ldap lber sasl2)

# Who writes table rows: DbTable::Put and Delete compile only with
# Q9_TABLE_WRITES (db/table.h). The database and the data manager's layers
# write, and the librarian its archive state tables; server/, proxy/ and
# broker/ change rows through the data manager.
# The ways in above them, each for a job that is writing tables: the
# proxy's monitor file and the broker's routing file are their own files,
# outside any database.
set(Q9_TABLE_WRITERS db lbr dm dmc)
set(Q9_TABLE_WRITES_WAYS_IN proxy/pxmonitor.cc broker/routetable.cc)

function(q9_layer name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cc$")
  set(deps ${ARGN})
  # The layer graph, for the layering test: "name:dep,dep|...".
  string(REPLACE ";" "," joined "${deps}")
  set_property(GLOBAL APPEND_STRING PROPERTY Q9_LAYER_GRAPH "${name}:${joined}|")
  if(srcs)
    add_library(q9_${name} STATIC ${srcs})
    target_compile_options(q9_${name} PRIVATE ${Q9_WARNINGS} ${Q9_FUZZ_LIB_FLAGS})
    if(name IN_LIST Q9_TABLE_WRITERS)
      target_compile_definitions(q9_${name} PRIVATE Q9_TABLE_WRITES)
    endif()
    foreach(way ${Q9_TABLE_WRITES_WAYS_IN})
      if(way MATCHES "^${name}/")
        file(GLOB way_srcs ${CMAKE_SOURCE_DIR}/${way})
        set_property(SOURCE ${way_srcs} APPEND PROPERTY COMPILE_DEFINITIONS Q9_TABLE_WRITES)
      endif()
    endforeach()
    q9_reuse_pch(q9_${name} q9_pch_layers)
    target_include_directories(q9_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    foreach(d ${deps})
      target_link_libraries(q9_${name} PUBLIC q9_${d})
    endforeach()
    target_link_libraries(q9_${name} PUBLIC ${Q9_EXTERN_${name}})
  else()
    add_library(q9_${name} INTERFACE)
    target_include_directories(q9_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    foreach(d ${deps})
      target_link_libraries(q9_${name} INTERFACE q9_${d})
    endforeach()
    target_link_libraries(q9_${name} INTERFACE ${Q9_EXTERN_${name}})
  endif()
endfunction()

# The programs: server/q9d_main.cc, proxy/q9p_main.cc, broker/q9broker_main.cc.
function(q9_programs)
  foreach(pair "server:q9d" "proxy:q9p" "broker:q9broker")
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 layer)
    list(GET parts 1 prog)
    set(main ${CMAKE_SOURCE_DIR}/${layer}/${prog}_main.cc)
    if(EXISTS ${main})
      add_executable(${prog} ${main})
      target_compile_options(${prog} PRIVATE ${Q9_WARNINGS})
      target_link_libraries(${prog} PRIVATE q9_${layer})
    endif()
  endforeach()
endfunction()

# The layering test: no include or link up the layer order (the layers as
# q9_layer declared them), and a check on a fixture that it catches both.
function(q9_layering_test)
  get_property(graph GLOBAL PROPERTY Q9_LAYER_GRAPH)
  set(script ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake)
  add_test(NAME layering COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} "-DLAYERS=${graph}" -P ${script})
  set(fixture ${CMAKE_SOURCE_DIR}/tests/layering)
  add_test(NAME layering_refuses_upward_include
           COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} "-DLAYERS=support:|sys:support" -P ${script})
  set_tests_properties(layering_refuses_upward_include PROPERTIES
                       PASS_REGULAR_EXPRESSION "support/up.h: includes sys/ok.h, but support does not link sys")
  add_test(NAME layering_refuses_upward_include_in_subfolder
           COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} "-DLAYERS=support:|sys:support" -P ${script})
  set_tests_properties(layering_refuses_upward_include_in_subfolder PROPERTIES
                       PASS_REGULAR_EXPRESSION "support/nested/deep.h: includes sys/ok.h, but support does not link sys")
  add_test(NAME layering_refuses_upward_link
           COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} "-DLAYERS=support:sys|sys:support" -P ${script})
  set_tests_properties(layering_refuses_upward_link PROPERTIES
                       PASS_REGULAR_EXPRESSION "layer support links sys, which is not below it")
  set_tests_properties(layering layering_refuses_upward_include layering_refuses_upward_include_in_subfolder
                       layering_refuses_upward_link PROPERTIES LABELS "support")
endfunction()
