# Each source folder is one static library made of its *.cc files, and one
# test program made of its *_test.cc files (foo_test.cc sits beside foo.cc).
# Files named in EXCLUDE (relative to the folder) stay out of the library.
# A folder that names its files (SOURCES, TESTS) gets exactly those.
function(glimbrel_folder NAME)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS;EXCLUDE;SOURCES;TESTS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
    set(tests ${ARG_TESTS})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(tests)
      list(REMOVE_ITEM sources ${tests})
    endif()
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${NAME} STATIC ${sources})
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPENDS})
  else()
    # Nothing built here yet: a placeholder that only passes on its needs.
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${ARG_DEPENDS})
  endif()
  if(GLIMBREL_TESTS AND tests)
    add_executable(${NAME}_tests ${tests})
    target_link_libraries(${NAME}_tests PRIVATE ${NAME} ${ARG_TEST_DEPENDS}
                          GTest::gmock GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${NAME}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
