# Checks the folder READMEs (cmake -P): every folder of sources under ROOT
# that has a README.md names in it the stem of each of its own .cc and .h
# files (as a word: "dmscan" is not named by "dmscans"), and each folder
# REQUIRED lists (globs allowed, "server/*") has a README.md.
#   -DROOT=<tree>  -DREQUIRED=<dir;dir/*;...>
# Fails listing every folder without its README and every stem not named.

cmake_minimum_required(VERSION 3.20)
set(problems "")
set(skip "^(tests|bench|build[^/]*|cmake|scripts|docs|run-root|\\.git)(/|$)")

file(GLOB_RECURSE all LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*.cc ${ROOT}/*.h)
set(dirs "")
foreach(f ${all})
  get_filename_component(d ${f} DIRECTORY)
  if(d STREQUAL "" OR d MATCHES "${skip}")
    continue()
  endif()
  list(APPEND dirs ${d})
  list(APPEND files_${d} ${f})
endforeach()
list(REMOVE_DUPLICATES dirs)

foreach(pattern ${REQUIRED})
  file(GLOB matches LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/${pattern})
  foreach(d ${matches})
    if(IS_DIRECTORY ${ROOT}/${d} AND NOT EXISTS ${ROOT}/${d}/README.md)
      string(APPEND problems "${d}: has no README.md\n")
    endif()
  endforeach()
endforeach()

list(SORT dirs)
foreach(d ${dirs})
  if(NOT EXISTS ${ROOT}/${d}/README.md)
    continue()
  endif()
  file(READ ${ROOT}/${d}/README.md text)
  set(stems "")
  foreach(f ${files_${d}})
    get_filename_component(stem ${f} NAME_WE)
    list(APPEND stems ${stem})
  endforeach()
  list(REMOVE_DUPLICATES stems)
  list(SORT stems)
  foreach(stem ${stems})
    string(REGEX MATCH "(^|[^A-Za-z0-9_])${stem}($|[^A-Za-z0-9_])" found "${text}")
    if(found STREQUAL "")
      string(APPEND problems "${d}/README.md: does not name ${stem}\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Folder READMEs out of date:\n${problems}")
endif()
