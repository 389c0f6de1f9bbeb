# Conventions of a subsystem folder (one library each):
#   include/   public headers (the library's small public surface)
#   src/       sources and private headers, compiled into the library
#   tests/     *_test.cpp (unit), *_itest.cpp (integration: root, sockets, netns, a second
#              process), *_mt_test.cpp (concurrency: also built by the TSan preset);
#              tests/support/*.cpp is linked into each test program of the folder
#   fuzz/      *_fuzz.cpp, each defining LLVMFuzzerTestOneInput; fuzz/corpus/<stem>/ seeds it
#   bench/     *_bench.cpp, Google Benchmark programs that print figures (never run by ctest)

set(VELNOR_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Link checks for unresolved symbols in shared libraries. Sanitizer runtimes are linked
# into programs only (clang's always), so a sanitized shared library leaves their symbols
# to the program: the checks hold in ordinary builds only.
if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  set(VELNOR_NO_UNDEFINED_LINK_OPTIONS "")
else()
  set(VELNOR_NO_UNDEFINED_LINK_OPTIONS -Wl,-z,defs)
endif()

# Replays a fuzz target over its seed corpus without libFuzzer, so the ordinary build and
# CI run every target briefly.
add_library(velnor_fuzz_replay STATIC ${VELNOR_SOURCE_ROOT}/tools/fuzz/replay_main.cpp)
set_target_properties(velnor_fuzz_replay PROPERTIES EXCLUDE_FROM_ALL ON)

# velnor_library(<target> [SHARED] [TESTING] [DEPS <public deps>] [PRIVATE_DEPS <private deps>]
#                [TEST_DEPS <deps of the tests only>])
# TESTING: a library of the tests and development tools, left out of a build without tests.
function(velnor_library target)
  cmake_parse_arguments(A "SHARED;TESTING" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT srcs)
    # A folder whose sources are still to come still makes a library target.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  if(A_SHARED)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(VELNOR_ONLY_MT_TESTS OR (A_TESTING AND NOT VELNOR_BUILD_TESTS))
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  velnor_component_checks(${target} TEST_DEPS ${A_TEST_DEPS})
endfunction()

# Adds the tests, fuzz targets and benchmarks found in the current folder for <target>.
function(velnor_component_checks target)
  cmake_parse_arguments(A "" "" "TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})

  if(VELNOR_BUILD_TESTS)
    file(GLOB support CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
    set(support_target "")
    if(support)
      set(support_target ${target}_testsupport)
      add_library(${support_target} STATIC ${support})
      target_include_directories(${support_target} PUBLIC ${dir}/tests ${dir}/src)
      target_link_libraries(${support_target} PUBLIC ${target} ${A_TEST_DEPS} GTest::gtest)
      set_property(GLOBAL APPEND PROPERTY VELNOR_PATH_TARGETS ${support_target})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp ${dir}/tests/*_itest.cpp)
    foreach(test IN LISTS tests)
      get_filename_component(stem ${test} NAME_WE)
      set(labels unit)
      if(stem MATCHES "_itest$")
        set(labels integration)
      elseif(stem MATCHES "_mt_test$")
        set(labels unit mt)
      endif()
      if(VELNOR_ONLY_MT_TESTS AND NOT stem MATCHES "_mt_test$")
        continue()
      endif()
      set(exe ${target}_${stem})
      add_executable(${exe} ${test})
      target_include_directories(${exe} PRIVATE ${dir}/tests ${dir}/src)
      target_link_libraries(${exe} PRIVATE ${target} ${support_target} ${A_TEST_DEPS}
        GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_definitions(${exe} PRIVATE
        VELNOR_TEST_DATA_DIR="${dir}/tests/data" VELNOR_SOURCE_DIR="${VELNOR_SOURCE_ROOT}")
      set_property(GLOBAL APPEND PROPERTY VELNOR_PATH_TARGETS ${exe})
      if("unit" IN_LIST labels)
        set_property(GLOBAL APPEND PROPERTY VELNOR_UNIT_TEST_TARGETS ${exe})
      endif()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${labels}" TIMEOUT 300)
    endforeach()
  endif()

  # A build without tests (a package's) replays no corpus; the fuzz preset still fuzzes.
  if((VELNOR_BUILD_TESTS OR VELNOR_LIBFUZZER) AND NOT VELNOR_ONLY_MT_TESTS)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      set(exe fuzz_${target}_${stem})
      add_executable(${exe} ${fuzzer})
      target_include_directories(${exe} PRIVATE ${dir}/src)
      target_link_libraries(${exe} PRIVATE ${target})
      # Every target replays its seeds in CI; a corpus under another name would silently
      # never run, so a target without its folder stops the configure.
      set(corpus ${dir}/fuzz/corpus/${stem})
      if(NOT IS_DIRECTORY ${corpus})
        message(FATAL_ERROR "${fuzzer}: seed corpus folder ${corpus} is missing")
      endif()
      if(VELNOR_LIBFUZZER)
        target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
        add_test(NAME fuzz.${stem} COMMAND ${exe} -runs=0 ${corpus})
      else()
        target_link_libraries(${exe} PRIVATE velnor_fuzz_replay)
        add_test(NAME fuzz.${stem} COMMAND ${exe} ${corpus})
      endif()
      set_tests_properties(fuzz.${stem} PROPERTIES LABELS fuzz TIMEOUT 120)
    endforeach()
  endif()

  # Benchmarks share the tests' support libraries, so they come with the tests only.
  if(VELNOR_BUILD_BENCH AND VELNOR_BUILD_TESTS AND NOT VELNOR_ONLY_MT_TESTS)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*_bench.cpp)
    foreach(bench IN LISTS benches)
      get_filename_component(stem ${bench} NAME_WE)
      set(exe bench_${target}_${stem})
      add_executable(${exe} ${bench})
      target_include_directories(${exe} PRIVATE ${dir}/src)
      target_link_libraries(${exe} PRIVATE ${target} benchmark::benchmark)
      set_property(GLOBAL APPEND PROPERTY VELNOR_PATH_TARGETS ${exe})
    endforeach()
  endif()
endfunction()

# Paths given to tests and benchmarks as string definitions (NAME="/abs/path", or a
# generator expression such as $<TARGET_FILE:...>) would make every such object depend on
# where the tree is checked out, so no clone could reuse another's compiler cache. Once
# every folder has added its definitions, each is moved into a small generated source per
# target (weak, so a test and its support library may both carry it); the definition
# becomes the name of that character array, declared by a header forced into the target.
# A use such as std::string(NAME) + "/file" or dlopen(NAME, ...) works unchanged; a
# target whose sources glue the name to a literal ("NAME "/file"") is listed in
# VELNOR_LITERAL_PATH_TARGETS and keeps the plain definition.
set(VELNOR_TEST_PATHS_HEADER ${CMAKE_BINARY_DIR}/velnor_test_paths.h)
set_property(GLOBAL APPEND PROPERTY VELNOR_LITERAL_PATH_TARGETS
  platform_identity_device_identity_test velnor_host_service_program_itest)

function(velnor_move_test_paths)
  get_property(targets GLOBAL PROPERTY VELNOR_PATH_TARGETS)
  get_property(literal_targets GLOBAL PROPERTY VELNOR_LITERAL_PATH_TARGETS)
  set(all_names "")
  foreach(target IN LISTS targets)
    if(target IN_LIST literal_targets)
      continue()
    endif()
    set(storage "")
    set(target_names "")
    foreach(prop COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(defs ${target} ${prop})
      if(NOT defs)
        continue()
      endif()
      set(kept "")
      foreach(def IN LISTS defs)
        if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\"(/|\\$<).*\")$")
          set(name ${CMAKE_MATCH_1})
          list(APPEND kept "${name}=velnor_path_${name}")
          if(NOT name IN_LIST target_names)
            list(APPEND target_names ${name})
            string(APPEND storage "extern \"C\" __attribute__((weak)) "
              "const char velnor_path_${name}[] = ${CMAKE_MATCH_2};\n")
          endif()
        else()
          list(APPEND kept "${def}")
        endif()
      endforeach()
      list(REMOVE_DUPLICATES kept)
      set_target_properties(${target} PROPERTIES ${prop} "${kept}")
    endforeach()
    list(APPEND all_names ${target_names})
    if(target_names)
      get_target_property(binary_dir ${target} BINARY_DIR)
      set(source ${binary_dir}/${target}_paths.cpp)
      file(GENERATE OUTPUT ${source} CONTENT "${storage}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES GENERATED ON)
      target_sources(${target} PRIVATE ${source})
      target_compile_options(${target} PUBLIC "SHELL:-include ${VELNOR_TEST_PATHS_HEADER}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_names)
  list(SORT all_names)
  set(header "// Generated: the paths tests are given, defined per target.\n#pragma once\n")
  foreach(name IN LISTS all_names)
    string(APPEND header "extern \"C\" const char velnor_path_${name}[];\n")
  endforeach()
  file(CONFIGURE OUTPUT ${VELNOR_TEST_PATHS_HEADER} CONTENT "${header}")
endfunction()

# Folders add path definitions in their own deferred calls too; queueing the move from a
# deferred call puts it after all of them.
function(velnor_queue_test_paths)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velnor_move_test_paths)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velnor_queue_test_paths)

# One target that builds every unit test and what they need (`cmake --build --target
# velnor_unit_tests`), so that a pass of the unit tests alone (scripts/test.sh in the
# Release configuration) builds no integration test or benchmark.
function(velnor_add_unit_tests_target)
  get_property(tests GLOBAL PROPERTY VELNOR_UNIT_TEST_TARGETS)
  add_custom_target(velnor_unit_tests)
  if(tests)
    add_dependencies(velnor_unit_tests ${tests})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velnor_add_unit_tests_target)
