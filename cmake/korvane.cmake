# Shared build helpers.
#
# kv_library(NAME DIR DEPS...): one static library from every .cpp/.c below DIR (new files are
# picked up without editing a list), except those in a folder DIR/programs (the entry points of
# programs and build tools, which link the library). A folder without sources yet gives an
# interface library.
# In the TSan variant libraries are built only when a threaded test needs them.
function(kv_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER srcs EXCLUDE REGEX "^${dir}/programs/")
  if(srcs)
    if(KV_SANITIZE STREQUAL "thread" OR KV_SANITIZE STREQUAL "fuzz")
      add_library(${name} STATIC EXCLUDE_FROM_ALL ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# kv_tests(LIB DIR): one test executable per DIR/**/*_test.cpp, linked with LIB and GoogleTest.
# The executable is named after its path (tests/base/memory/pool_test.cpp -> base_memory_pool_test).
# Files named *_mt_test.cpp exercise threads: they carry the label "threads" and are the only
# tests of the TSan variant. Extra libraries for one test: set KV_TEST_LIBS_<name> first; extra
# labels: KV_TEST_LABELS_<name> (see the labels below). Helper sources for a folder's tests live in DIR/**/support/*.cpp.
# Test code is compiled without optimisation and with line tables only: the code under test keeps
# its build's flags, and the test sources (mostly GoogleTest macros) build about twice as fast.
set(KV_TEST_CXX_FLAGS -O0 -g1 CACHE STRING "Extra compile flags of test sources")
# A test's time-out guards against a hang; a sanitizer's build runs several times slower, and on
# a loaded machine a table of downloads under TSan took its whole 300 s.
if(KV_SANITIZE STREQUAL "address" OR KV_SANITIZE STREQUAL "thread")
  set(KV_TEST_TIMEOUT 900)
else()
  set(KV_TEST_TIMEOUT 300)
endif()
function(kv_tests lib dir)
  if(KV_SANITIZE STREQUAL "fuzz")
    kv_fuzz_targets(${lib} ${dir})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${dir}/*/support/*.cpp" "${dir}/support/*.cpp")
  if(support)
    add_library(${lib}_test_support STATIC EXCLUDE_FROM_ALL ${support})
    target_link_libraries(${lib}_test_support PUBLIC ${lib} GTest::gtest GTest::gmock)
    target_include_directories(${lib}_test_support PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${lib}_test_support PRIVATE ${KV_TEST_CXX_FLAGS})
    set(extra ${lib}_test_support)
  endif()
  foreach(src IN LISTS tests)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${src}")
    string(REGEX REPLACE "\\.cpp$" "" name "${rel}")
    string(REPLACE "/" "_" name "${name}")
    set(threaded OFF)
    if(src MATCHES "_mt_test\\.cpp$")
      set(threaded ON)
    endif()
    if(KV_SANITIZE STREQUAL "thread" AND NOT threaded)
      continue()
    endif()
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE ${KV_TEST_CXX_FLAGS})
    target_link_libraries(${name} PRIVATE ${lib} ${extra} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # A test may need more (an oracle library such as OpenSSL): tests/CMakeLists.txt sets
    # KV_TEST_LIBS_<name> before calling kv_tests.
    if(DEFINED KV_TEST_LIBS_${name})
      target_link_libraries(${name} PRIVATE ${KV_TEST_LIBS_${name}})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KV_TEST_TIMEOUT} ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR};KV_LOOPBACK_ONLY=1;LC_ALL=C.UTF-8")
    # Labels: "threads" (*_mt_test), "nginx" (a real server from Debian: names with _nginx_),
    # "crash" (processes killed on purpose: names with _crash_), and whatever KV_TEST_LABELS_<name>
    # adds ("slow" for tests that take more than a few seconds, "screens" for the checks of every
    # page at every screen class). scripts/test --quick leaves out nginx, crash and slow.
    set(labels ${KV_TEST_LABELS_${name}})
    if(threaded)
      list(APPEND labels threads)
    endif()
    if(name MATCHES "_nginx_")
      list(APPEND labels nginx)
    endif()
    if(name MATCHES "_crash_")
      list(APPEND labels crash)
    endif()
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

# kv_fuzz_targets(LIB DIR): in the fuzz variant, one libFuzzer target per DIR/**/*_fuzz.cpp, run by
# ctest for a bounded time (KV_FUZZ_SECONDS, 20 by default) over its seed corpus, when a folder
# named after the target (without "_fuzz") sits beside it under corpus/. Extra libraries for one
# target: KV_TEST_LIBS_<name>, as for tests.
set(KV_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")
function(kv_fuzz_targets lib dir)
  file(GLOB_RECURSE targets CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src IN LISTS targets)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${src}")
    string(REGEX REPLACE "\\.cpp$" "" name "${rel}")
    string(REPLACE "/" "_" name "${name}")
    get_filename_component(folder "${src}" DIRECTORY)
    get_filename_component(base "${src}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base "${base}")
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${lib} ${KV_TEST_LIBS_${name}})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work "${PROJECT_BINARY_DIR}/fuzz-corpus/${name}")
    set(args -max_total_time=${KV_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 "${work}")
    if(EXISTS "${folder}/corpus/${base}")
      list(APPEND args "${folder}/corpus/${base}")
    endif()
    file(MAKE_DIRECTORY "${work}")
    add_test(NAME ${name} COMMAND ${name} ${args})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endforeach()
endfunction()

# kv_xserver_test(NAME SCRIPT [TIMEOUT S] [COST N] [NO_SCREENS] [ARGS ...]): a check of the program
# under an X server, tests/app/program/SCRIPT, run with the program, the folder its screenshots go
# to (build/<variant>/screens; not with NO_SCREENS) and ARGS (a screen class, say). Labelled
# "slow", and "nginx" when NAME carries _nginx_ as for kv_tests; TIMEOUT 600 unless given.
function(kv_xserver_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_SCREENS" "TIMEOUT;COST" "ARGS")
  set(command ${PROJECT_SOURCE_DIR}/tests/app/program/${script} $<TARGET_FILE:korvane>)
  if(NOT arg_NO_SCREENS)
    list(APPEND command ${PROJECT_BINARY_DIR}/screens)
  endif()
  add_test(NAME ${name} COMMAND ${command} ${arg_ARGS})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(labels slow)
  if(name MATCHES "_nginx_")
    list(APPEND labels nginx)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${labels}")
  if(arg_COST)
    set_tests_properties(${name} PROPERTIES COST ${arg_COST})
  endif()
endfunction()
