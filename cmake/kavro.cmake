# Package and test helpers.
#
# kavro_package(NAME SUBSYSTEM <subsystem> [DEPS <targets>...] [TEST_DEPS <targets>...])
#   Builds the folder's sources and those of its internal/ subfolder (every .cpp but *_test.cpp,
#   *_bench.cpp and the files of its shards) into the static library kavro_<NAME>. Its *_test.cpp
#   files join the test executable <subsystem>_test, and its *_bench.cpp files join the benchmark
#   executable kavro_bench. TEST_DEPS are linked into the test executables and the benchmarks
#   only (test support such as the fake server).
#
# kavro_package_shard(PACKAGE SHARD SOURCES <files>... [DEPS <targets>...])
#   Builds some of a package's files into the static library kavro_<PACKAGE>_<SHARD>, for files
#   that need a third-party library the rest of the package does not: a package links the shard
#   only when it uses it. Shards are declared before their package, in its folder.
#
# With KAVRO_UNITY (the default) a library's files, and a test executable's, compile a few at a
# time in one translation unit: names local to a file must not repeat across its package.
#
# Subsystems: foundation memory replica accounts tools daemon cli.

set(KAVRO_INCLUDE_ROOT "${CMAKE_SOURCE_DIR}/clients/cli/internal")

# Files per unit. Each unit parses the common headers (JSON, GoogleTest) again and generates their
# inline and template code again: twice the files in a unit cut a fifth of their compile time. A
# bigger unit costs an edit of one of its files more, and the slowest unit bounds a parallel build.
set(KAVRO_PACKAGE_BATCH 16)
set(KAVRO_TEST_BATCH 12)

function(kavro_package name)
  cmake_parse_arguments(PKG "" "SUBSYSTEM" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT PKG_SUBSYSTEM)
    message(FATAL_ERROR "kavro_package(${name}): SUBSYSTEM is required")
  endif()
  # A big package keeps what is not its API in an internal/ subfolder.
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/internal")
  list(TRANSFORM dirs APPEND "/*.cpp" OUTPUT_VARIABLE source_globs)
  list(TRANSFORM dirs APPEND "/*_test.cpp" OUTPUT_VARIABLE test_globs)
  list(TRANSFORM dirs APPEND "/*_bench.cpp" OUTPUT_VARIABLE bench_globs)
  list(TRANSFORM dirs APPEND "/*_testutil.cpp" OUTPUT_VARIABLE helper_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  file(GLOB benches CONFIGURE_DEPENDS ${bench_globs})
  file(GLOB helpers CONFIGURE_DEPENDS ${helper_globs})
  get_property(shard_sources DIRECTORY PROPERTY KAVRO_SHARD_SOURCES)
  if(tests OR benches OR helpers OR shard_sources)
    list(REMOVE_ITEM sources ${tests} ${benches} ${helpers} ${shard_sources})
  endif()

  set(target kavro_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    # A package's files share most of their headers and the code those instantiate: compile them
    # a few at a time, and the fewer units the less of that is compiled again.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${KAVRO_UNITY}
                                               UNITY_BUILD_BATCH_SIZE ${KAVRO_PACKAGE_BATCH})
    target_include_directories(${target} PUBLIC "${KAVRO_INCLUDE_ROOT}")
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${KAVRO_INCLUDE_ROOT}")
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  # For working on one package while others are half done: its own test executable.
  if(KAVRO_TESTS AND KAVRO_PACKAGE_TESTS AND tests)
    add_executable(${name}_pkgtest ${tests} ${helpers})
    target_link_libraries(${name}_pkgtest PRIVATE ${target} ${PKG_TEST_DEPS} kavro_testsupport kavro_testmain GTest::gtest GTest::gmock)
    target_compile_definitions(${name}_pkgtest PRIVATE KAVRO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                      KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()

  get_property(shards DIRECTORY PROPERTY KAVRO_SHARDS)
  set_property(GLOBAL APPEND PROPERTY KAVRO_SUBSYSTEMS ${PKG_SUBSYSTEM})
  set_property(GLOBAL APPEND PROPERTY KAVRO_TESTS_${PKG_SUBSYSTEM} ${tests} ${helpers})
  set_property(GLOBAL APPEND PROPERTY KAVRO_TESTLIBS_${PKG_SUBSYSTEM} ${target} ${shards} ${PKG_TEST_DEPS})
  set_property(GLOBAL APPEND PROPERTY KAVRO_BENCHES ${benches})
  if(benches)
    set_property(GLOBAL APPEND PROPERTY KAVRO_BENCHLIBS ${target} ${PKG_TEST_DEPS})
  endif()
endfunction()

function(kavro_package_shard package shard)
  cmake_parse_arguments(SHARD "" "" "SOURCES;DEPS" ${ARGN})
  set(target kavro_${package}_${shard})
  list(TRANSFORM SHARD_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  add_library(${target} STATIC ${SHARD_SOURCES})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KAVRO_UNITY}
                                             UNITY_BUILD_BATCH_SIZE ${KAVRO_PACKAGE_BATCH})
  target_include_directories(${target} PUBLIC "${KAVRO_INCLUDE_ROOT}")
  target_link_libraries(${target} PUBLIC kavro_${package} ${SHARD_DEPS})
  # The package leaves these files out, and its tests link the shard.
  set_property(DIRECTORY APPEND PROPERTY KAVRO_SHARD_SOURCES ${SHARD_SOURCES})
  set_property(DIRECTORY APPEND PROPERTY KAVRO_SHARDS ${target})
endfunction()

function(kavro_finish_tests)
  if(NOT KAVRO_TESTS)
    return()
  endif()
  get_property(subsystems GLOBAL PROPERTY KAVRO_SUBSYSTEMS)
  list(REMOVE_DUPLICATES subsystems)
  foreach(sub IN LISTS subsystems)
    get_property(tests GLOBAL PROPERTY KAVRO_TESTS_${sub})
    get_property(libs GLOBAL PROPERTY KAVRO_TESTLIBS_${sub})
    if(NOT tests)
      continue()
    endif()
    add_executable(${sub}_test ${tests})
    # Test files share the heavy GoogleTest and JSON headers: compile them a few at a time.
    set_target_properties(${sub}_test PROPERTIES UNITY_BUILD ${KAVRO_UNITY}
                                                 UNITY_BUILD_BATCH_SIZE ${KAVRO_TEST_BATCH})
    # Test bodies are long straight-line code that optimising only makes slower to compile and
    # harder to debug; the code under test keeps the configuration's own level. Compiling them
    # is most of a test build, so they also go without line tables (a failed expectation names
    # its own file and line) and without the sanitizer's dynamic-type check at every call through
    # a class with virtual functions: a quarter of their compile time. Nor do they check each
    # pointer they follow for null and alignment, nor pointer arithmetic for wrapping: over half
    # of a test object's code and a quarter of its compile time, for what in a test body ends in
    # a crash the address sanitizer reports or, misaligned, does no harm on the machines we build
    # for. The packages under test keep every check.
    target_compile_options(${sub}_test PRIVATE $<$<CONFIG:Debug>:-O0 -g0>
      $<$<BOOL:${KAVRO_SANITIZE}>:-fno-sanitize=vptr,null,alignment,object-size,pointer-overflow>)
    target_link_libraries(${sub}_test PRIVATE ${libs} kavro_testsupport kavro_testmain GTest::gtest GTest::gmock)
    target_compile_definitions(${sub}_test PRIVATE KAVRO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                   KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # The CTest tests (see cmake/testlist.cmake) are read from the executable after each build.
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${sub}_tests.cmake")
    add_custom_command(TARGET ${sub}_test POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=$<TARGET_FILE:${sub}_test>" -D "PREFIX=${sub}."
              -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" -D "KAVRO_BINARY=$<TARGET_FILE:kavro>"
              -D "OUTPUT=${list_file}" -P "${CMAKE_SOURCE_DIR}/cmake/testlist.cmake"
      BYPRODUCTS "${list_file}"
      VERBATIM)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${sub}_include.cmake")
    file(WRITE "${include_file}"
      "if(EXISTS \"${list_file}\")\n"
      "  include(\"${list_file}\")\n"
      "else()\n"
      "  add_test(${sub}_test_NOT_BUILT ${sub}_test_NOT_BUILT)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endforeach()
endfunction()

function(kavro_finish_benchmarks)
  if(NOT KAVRO_BENCH)
    return()
  endif()
  get_property(benches GLOBAL PROPERTY KAVRO_BENCHES)
  get_property(libs GLOBAL PROPERTY KAVRO_BENCHLIBS)
  if(NOT benches)
    return()
  endif()
  add_executable(kavro_bench ${benches})
  target_link_libraries(kavro_bench PRIVATE ${libs} kavro_testsupport benchmark::benchmark benchmark::benchmark_main)
  # The start-up benchmark runs the program itself.
  add_dependencies(kavro_bench kavro)
  target_compile_definitions(kavro_bench PRIVATE KAVRO_RELEASE_BINARY="$<TARGET_FILE:kavro>")
endfunction()
