# The moment the programs give as their build time: SOURCE_DATE_EPOCH when the environment
# sets it (reproducible builds), else the date of the packages' changelog entry; so two
# builds of the same source give the same bytes. Never the compiler's __DATE__ and __TIME__.
# Only the files that report it are compiled with it (VELNOR_BUILD_EPOCH).
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(VELNOR_BUILD_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/changelog.in velnor_signature
    REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*  " "" velnor_changelog_date "${velnor_signature}")
  execute_process(COMMAND date -u -d "${velnor_changelog_date}" +%s
    OUTPUT_VARIABLE VELNOR_BUILD_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

# The package is compiled and linked with Debian's build flags and every hardening feature
# they know (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all: _FORTIFY_SOURCE,
# the strong stack protector, stack-clash and control-flow protection, PIE, -z relro and
# -z now), as Debian builds its own packages: the suite runs a root service and root
# daemons. The package preset turns it on; the other builds keep their own flags (the
# sanitizers bring their own checks).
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
string(APPEND CMAKE_C_FLAGS " ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${velnor_dpkg_LDFLAGS}")
endforeach()
message(STATUS "Debian build flags: ${velnor_dpkg_CPPFLAGS} ${velnor_dpkg_CXXFLAGS} / ${velnor_dpkg_LDFLAGS}")
