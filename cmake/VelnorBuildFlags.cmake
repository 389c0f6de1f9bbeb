# The moment the programs give as their build time, the bundled signature set is dated
# and the packages' files carry: SOURCE_DATE_EPOCH when the environment sets it
# (reproducible builds), else the time of the source's last commit, else (a source without
# its history) the date of the packages' changelog entry; so two builds of the same source,
# wherever and whenever they run, give the same bytes. Never the compiler's __DATE__ and
# __TIME__. Only the files that report it are compiled with it (VELNOR_BUILD_EPOCH); CPack
# takes it for the packages' member times (cmake/VelnorPackage.cmake).
set(VELNOR_BUILD_EPOCH "")
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(VELNOR_BUILD_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${CMAKE_CURRENT_LIST_DIR}/.. log -1 --format=%ct
      OUTPUT_VARIABLE velnor_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE velnor_git_status ERROR_QUIET)
    if(velnor_git_status EQUAL 0 AND velnor_commit_time MATCHES "^[0-9]+$")
      set(VELNOR_BUILD_EPOCH ${velnor_commit_time})
      # A new commit is a new moment: configured again when the checkout's head moves.
      execute_process(COMMAND ${GIT_PROGRAM} -C ${CMAKE_CURRENT_LIST_DIR}/.. rev-parse --git-path logs/HEAD
        OUTPUT_VARIABLE velnor_head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(velnor_head_log)
        get_filename_component(velnor_head_log ${velnor_head_log} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
        if(EXISTS ${velnor_head_log})
          set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velnor_head_log})
        endif()
      endif()
    endif()
  endif()
  if(NOT VELNOR_BUILD_EPOCH)
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/changelog.in velnor_signature
      REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*  " "" velnor_changelog_date "${velnor_signature}")
    execute_process(COMMAND date -u -d "${velnor_changelog_date}" +%s
      OUTPUT_VARIABLE VELNOR_BUILD_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
message(STATUS "Build moment (SOURCE_DATE_EPOCH): ${VELNOR_BUILD_EPOCH}")
# Qt's resource compiler stores each file's modification time (a checkout's time) in the
# resources it writes, unless the build's environment names SOURCE_DATE_EPOCH, which the
# README's commands do not: its first format stores none, so the resource libraries are the
# same bytes from every checkout. Nothing reads a resource's time.
set(CMAKE_AUTORCC_OPTIONS --format-version 1)

# The package is compiled and linked with Debian's build flags and every hardening feature
# they know (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all: on Debian 12
# _FORTIFY_SOURCE=2, the strong stack protector, format checks, -z relro and -z now; the
# compiler builds PIE by default), as Debian builds its own packages: the suite runs a root
# service and root daemons. Stack-clash protection (-fstack-clash-protection) and
# control-flow protection (-fcf-protection, on x86) come with Debian's flags only from
# dpkg 1.22: they are added here where the flags lack them and the compiler takes them.
# The control-flow marks reach the objects alone: a program is marked only when every
# object it links is, and Debian 12's C library start files are not, so no program of the
# package is (hardening-check --nocfprotection, docs/setup-tools.md). The package preset
# turns it on; the other builds keep their own flags (the sanitizers bring their own
# checks).
option(VELNOR_DEBIAN_BUILD_FLAGS "Compile and link with dpkg-buildflags, all hardening on" OFF)
if(NOT VELNOR_DEBIAN_BUILD_FLAGS)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # From the source root, so that its file-prefix map names the sources relative to it.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE velnor_dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  if(NOT " ${velnor_dpkg_CXXFLAGS} " MATCHES " ${flag}[= ]")
    string(MAKE_C_IDENTIFIER "velnor_c_takes${flag}" velnor_c_takes)
    string(MAKE_C_IDENTIFIER "velnor_cxx_takes${flag}" velnor_cxx_takes)
    check_c_compiler_flag(${flag} ${velnor_c_takes})
    check_cxx_compiler_flag(${flag} ${velnor_cxx_takes})
    if(${velnor_c_takes} AND ${velnor_cxx_takes})
      string(APPEND velnor_dpkg_CFLAGS " ${flag}")
      string(APPEND velnor_dpkg_CXXFLAGS " ${flag}")
    endif()
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${velnor_dpkg_LDFLAGS}")
endforeach()
message(STATUS "Debian build flags: ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CXXFLAGS} / ${velnor_dpkg_LDFLAGS}")

# The compiler cache hands the compiler the paths below the source root relative to the
# build folder (CCACHE_BASEDIR, CMakeLists.txt), so that a clone in another folder hits what
# another compiled; a compile without the cache sees them absolute. Both spellings name the
# same files in the programs' debugging information, and so give the same build ids, when
# the absolute ones are written as the cache writes them: a source as the source root
# relative to the build folder and its path below it, a file of the build folder by its path
# below it. The build folder itself (the compile's folder) keeps the name Debian's map
# gives it (./build/package): the cache does not tell maps apart (it hashes no folder), so
# what it holds from any build names it that way. The cache also drops a "folder/.." from
# a path: include folders are named without one. GCC tries the last map first, so the most
# particular comes last.
file(RELATIVE_PATH velnor_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
file(RELATIVE_PATH velnor_build_in_source ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
string(REGEX REPLACE "/+$" "" velnor_source_from_build "${velnor_source_from_build}")
string(REGEX REPLACE "/+$" "" velnor_build_in_source "${velnor_build_in_source}")
if(NOT velnor_build_in_source MATCHES "^[.][.]" AND NOT velnor_source_from_build STREQUAL "")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=${velnor_source_from_build}/
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=./${velnor_build_in_source}
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()
