# Conventions of a subsystem folder (one library each):
#   include/   public headers (the library's small public surface)
#   src/       sources and private headers, compiled into the library
#   tests/     *_test.cpp (unit), *_itest.cpp (integration: root, sockets, netns, a second
#              process), *_mt_test.cpp (concurrency: also built by the TSan preset);
#              tests/support/*.cpp is linked into each test program of the folder
#   fuzz/      *_fuzz.cpp, each defining LLVMFuzzerTestOneInput; fuzz/corpus/<stem>/ seeds it
#   bench/     *_bench.cpp, Google Benchmark programs that print figures (never run by ctest)

set(VELNOR_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Replays a fuzz target over its seed corpus without libFuzzer, so the ordinary build and
# CI run every target briefly.
add_library(velnor_fuzz_replay STATIC ${VELNOR_SOURCE_ROOT}/tools/fuzz/replay_main.cpp)
set_target_properties(velnor_fuzz_replay PROPERTIES EXCLUDE_FROM_ALL ON)

# velnor_library(<target> [SHARED] [DEPS <public deps>] [PRIVATE_DEPS <private deps>]
#                [TEST_DEPS <deps of the tests only>])
function(velnor_library target)
  cmake_parse_arguments(A "SHARED" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
  if(VELNOR_ONLY_MT_TESTS)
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
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${labels}" TIMEOUT 300)
    endforeach()
  endif()

  if(NOT VELNOR_ONLY_MT_TESTS)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      set(exe fuzz_${target}_${stem})
      add_executable(${exe} ${fuzzer})
      target_include_directories(${exe} PRIVATE ${dir}/src)
      target_link_libraries(${exe} PRIVATE ${target})
      set(corpus ${dir}/fuzz/corpus/${stem})
      if(VELNOR_LIBFUZZER)
        target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
        if(EXISTS ${corpus})
          add_test(NAME fuzz.${stem} COMMAND ${exe} -runs=0 ${corpus})
        endif()
      else()
        target_link_libraries(${exe} PRIVATE velnor_fuzz_replay)
        add_test(NAME fuzz.${stem} COMMAND ${exe} ${corpus})
      endif()
      if(TEST fuzz.${stem})
        set_tests_properties(fuzz.${stem} PROPERTIES LABELS fuzz TIMEOUT 120)
      endif()
    endforeach()
  endif()

  if(VELNOR_BUILD_BENCH AND NOT VELNOR_ONLY_MT_TESTS)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*_bench.cpp)
    foreach(bench IN LISTS benches)
      get_filename_component(stem ${bench} NAME_WE)
      set(exe bench_${target}_${stem})
      add_executable(${exe} ${bench})
      target_include_directories(${exe} PRIVATE ${dir}/src)
      target_link_libraries(${exe} PRIVATE ${target} benchmark::benchmark)
    endforeach()
  endif()
endfunction()
