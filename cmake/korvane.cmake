# kv_library(<name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...] [NO_UNITY])
# One library per package folder; unit tests beside it become <name>_test, registered with CTest.
# NO_UNITY: the test files can't share a unity TU (see kv_test).
set(KV_WARNINGS -Wall -Wextra)
if(KORVANE_WERROR)
  list(APPEND KV_WARNINGS -Werror)
endif()
# Test code (the tests' own sources, the fakes and examples under tests/) builds at -Og with line
# tables: a quarter less compile time than -O2, while the product code under test keeps its
# operators' flags in the libraries the tests link. -Og keeps every frame (no sibling calls, little
# inlining), so the tests that read file:line from their own frames still find them.
set(KV_TEST_FLAGS "$<$<CONFIG:RelWithDebInfo,Release>:-Og;-g1>")

function(kv_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
    target_compile_options(${name} PRIVATE ${KV_WARNINGS})
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
      target_compile_options(${name} PRIVATE ${KV_TEST_FLAGS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  if(A_TESTS)
    if(A_NO_UNITY)
      kv_test(${name}_test SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS} NO_UNITY)
    else()
      kv_test(${name}_test SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS})
    endif()
  endif()
endfunction()

# kv_executable(<name> SOURCES ... [DEPS ...]): a program of ours, with our warnings.
function(kv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
endfunction()

# Test files compile a few to a TU (unity build): each test file pulls in gtest, gmock and most of
# the library it checks, so parsing those once per batch instead of once per file saves well over
# half of their compile time. The batch stays small so a 2-core build still has TUs to share out.
set(KV_TEST_UNITY_BATCH 4 CACHE STRING "test source files per unity TU")

# kv_test(<name> SOURCES ... DEPS ... [NO_UNITY]): a GoogleTest binary registered with CTest, with the
# guard that lets it reach loopback only (base/testing/loopback_only.h).
# NO_UNITY: for test files whose file-local helpers share names, so they can't share a TU.
function(kv_test name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  kv_executable(${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS} kv_loopback_only GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${KV_TEST_FLAGS})
  if(NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_TEST_UNITY_BATCH})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kv_embed(<target> <var> <files...>): generated source with the files' contents, as
# `extern const std::vector<std::pair<std::string, std::string>> <var>` (name, content) sorted by name.
function(kv_embed target var)
  set(out ${PROJECT_BINARY_DIR}/gen/embed_${var}.cpp)
  # A list would be split into separate command arguments: pass it joined by "|".
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DVAR=${var} "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${var}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# kv_add_groups(): adds every subfolder of the current folder that has a CMakeLists.txt, in name order.
function(kv_add_groups)
  file(GLOB groups LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT groups)
  foreach(g IN LISTS groups)
    get_filename_component(dir ${g} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
