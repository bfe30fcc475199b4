# brightwren_library(<name> SOURCES ... DEPS ...)
#   One static library per subsystem folder, named brightwren_<name>.
# brightwren_test(<name> SOURCES ... DEPS ...)
#   One GoogleTest binary, registered with CTest test by test.
function(brightwren_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brightwren_${name} STATIC ${ARG_SOURCES})
  target_include_directories(brightwren_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brightwren_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(brightwren_test name)
  if(NOT BRIGHTWREN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE brightwren_test_main ${ARG_DEPS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
