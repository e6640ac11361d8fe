# Each source folder is one static library made of the files named in SOURCES,
# and one test program made of those named in TESTS (foo_test.cc sits beside
# foo.cc). A file left out of both is not built at all.
function(glimbrel_folder NAME)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS;SOURCES;TESTS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "glimbrel_folder(${NAME}): no SOURCES named")
  endif()
  add_library(${NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPENDS})
  if(GLIMBREL_TESTS AND ARG_TESTS)
    add_executable(${NAME}_tests ${ARG_TESTS})
    target_link_libraries(${NAME}_tests PRIVATE ${NAME} ${ARG_TEST_DEPENDS}
                          GTest::gmock GTest::gtest GTest::gtest_main)
    target_compile_options(${NAME}_tests PRIVATE ${GLIMBREL_TEST_PROGRAM_OPTIONS})
    # Unit tests take milliseconds each: all of them are in the quick run.
    gtest_discover_tests(${NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
  endif()
endfunction()
