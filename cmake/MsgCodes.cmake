# The message-code test: msgscan lists every message declared in the
# layers' headers, and test_msgcodes compiles that list, so it checks the
# codes the compiler sees. The list is regenerated when any source changes
# (a new source is picked up at the next configure, through the glob).
function(q9_msgcode_test)
  set(layers support sys i18n net rpc db schema map diff lbr dm dmc server proxy broker)
  set(rel "")
  set(abs "")
  foreach(layer ${layers})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h ${CMAKE_SOURCE_DIR}/${layer}/*.cc)
    foreach(f ${srcs})
      file(RELATIVE_PATH r ${CMAKE_SOURCE_DIR} ${f})
      list(APPEND rel ${r})
      list(APPEND abs ${f})
    endforeach()
  endforeach()
  set(dir ${CMAKE_SOURCE_DIR}/tests/msgcodes)
  add_executable(q9_msgscan ${dir}/msgscan.cc)
  target_compile_options(q9_msgscan PRIVATE ${Q9_WARNINGS})
  set(table ${CMAKE_CURRENT_BINARY_DIR}/msgcodes_table.cc)
  add_custom_command(OUTPUT ${table}
                     COMMAND q9_msgscan ${CMAKE_SOURCE_DIR} ${table} ${rel}
                     DEPENDS q9_msgscan ${abs}
                     COMMENT "Listing the tree's messages" VERBATIM)
  add_executable(test_msgcodes ${dir}/msgcodes_test.cc ${table})
  target_compile_options(test_msgcodes PRIVATE ${Q9_WARNINGS})
  target_include_directories(test_msgcodes PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(test_msgcodes PRIVATE q9_support GTest::gtest_main)
  gtest_discover_tests(test_msgcodes DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "support" TIMEOUT 60)
endfunction()
