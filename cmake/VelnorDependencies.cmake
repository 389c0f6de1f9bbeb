# Every third-party dependency is a Debian package (scripts/packages.txt); this file turns
# each into an imported target once, so subsystem folders only name targets.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(RapidJSON CONFIG QUIET)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(NFQUEUE REQUIRED IMPORTED_TARGET libnetfilter_queue)

# Header-only or pkg-config-less packages.
add_library(velnor_dep_rapidjson INTERFACE)
add_library(dep::rapidjson ALIAS velnor_dep_rapidjson)
target_compile_definitions(velnor_dep_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

add_library(velnor_dep_asio INTERFACE)
add_library(dep::asio ALIAS velnor_dep_asio)
target_compile_definitions(velnor_dep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velnor_dep_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

find_library(HTTP_PARSER_LIBRARY NAMES http_parser REQUIRED)
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
add_library(dep::http_parser UNKNOWN IMPORTED)
set_target_properties(dep::http_parser PROPERTIES
  IMPORTED_LOCATION ${HTTP_PARSER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${HTTP_PARSER_INCLUDE_DIR})

if(VELNOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELNOR_BUILD_BENCH AND VELNOR_BUILD_TESTS AND NOT VELNOR_ONLY_MT_TESTS)
  find_package(benchmark REQUIRED)
endif()

# The toolkit of the desktop programs (Debian's qt6-base-dev, qt6-svg-dev). Optional: the
# folders that need it check for Qt6::Widgets, so a machine without Qt builds the rest.
find_package(Qt6 QUIET COMPONENTS Widgets Network Svg DBus)
