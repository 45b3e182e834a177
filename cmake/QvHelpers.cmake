# Warnings are errors in the project's own code.
set(QV_WARNINGS -Wall -Wextra -Werror)

# qv_library(NAME SOURCES ... DEPS ...): a static library of the project.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qv_program(NAME SOURCES ... DEPS ...): an executable of the project.
function(qv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# The hosts file a test has unless it names one of its own: loopback as
# localhost, which is what the tests reach by that name.
set(QV_TEST_HOSTS_FILE ${CMAKE_BINARY_DIR}/test-hosts)
file(WRITE ${QV_TEST_HOSTS_FILE} "127.0.0.1 localhost\n")

# qv_test(NAME LABEL label SOURCES ... DEPS ... [MAIN]): a GoogleTest binary
# registered with CTest under one label (unit, wire, net, db, e2e).
# Without MAIN the binary gets GTest::gtest_main; with MAIN it brings its own.
function(qv_test name)
  cmake_parse_arguments(A "MAIN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  if(A_MAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # No test asks the system resolver: its hosts come from QV_HOSTS_FILE.
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QV_CATALOG=${QV_CATALOG_DIR}/quarv.cat;QV_HOSTS_FILE=${QV_TEST_HOSTS_FILE};QV_NO_RESOLVER=1")
endfunction()

# qv_dir_tests(DIR LABEL label DEPS ...): every DIR/*_test.cpp becomes one test binary.
# When DIR/main.cpp exists it is linked into each binary in place of gtest_main.
function(qv_dir_tests dir)
  cmake_parse_arguments(A "" "LABEL;PREFIX" "DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(extra "")
  set(main_flag "")
  if(EXISTS ${dir}/main.cpp)
    set(extra ${dir}/main.cpp)
    set(main_flag MAIN)
  endif()
  foreach(src ${srcs})
    get_filename_component(base ${src} NAME_WE)
    qv_test(${A_PREFIX}${base} ${main_flag} LABEL ${A_LABEL} SOURCES ${src} ${extra} DEPS ${A_DEPS})
  endforeach()
endfunction()
