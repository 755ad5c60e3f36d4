# Shared build helpers.
#
# kv_library(NAME DIR DEPS...): one static library from every .cpp/.c below DIR (new files are
# picked up without editing a list). A folder without sources yet gives an interface library.
# In the TSan variant libraries are built only when a threaded test needs them.
function(kv_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  if(srcs)
    if(KV_SANITIZE STREQUAL "thread")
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
# tests of the TSan variant. Extra libraries for one test: set KV_TEST_LIBS_<name> first. Helper sources for a folder's tests live in DIR/**/support/*.cpp.
function(kv_tests lib dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE support CONFIGURE_DEPENDS "${dir}/*/support/*.cpp" "${dir}/support/*.cpp")
  if(support)
    add_library(${lib}_test_support STATIC EXCLUDE_FROM_ALL ${support})
    target_link_libraries(${lib}_test_support PUBLIC ${lib} GTest::gtest GTest::gmock)
    target_include_directories(${lib}_test_support PUBLIC ${PROJECT_SOURCE_DIR})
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
    target_link_libraries(${name} PRIVATE ${lib} ${extra} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # A test may need more (an oracle library such as OpenSSL): tests/CMakeLists.txt sets
    # KV_TEST_LIBS_<name> before calling kv_tests.
    if(DEFINED KV_TEST_LIBS_${name})
      target_link_libraries(${name} PRIVATE ${KV_TEST_LIBS_${name}})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(threaded)
      set_tests_properties(${name} PROPERTIES LABELS threads)
    endif()
  endforeach()
endfunction()
