# Every third-party library comes from a Debian package installed by
# scripts/bootstrap.sh; nothing is vendored or downloaded here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(uriparser REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(xlsxwriter REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(tcmalloc REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(webkit REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# modest ships a broken CMake config file; link the library directly.
find_library(MODEST_LIBRARY modest REQUIRED)
find_path(MODEST_INCLUDE_DIR myhtml/api.h REQUIRED)
add_library(modest::modest INTERFACE IMPORTED)
target_link_libraries(modest::modest INTERFACE ${MODEST_LIBRARY} m)
target_include_directories(modest::modest INTERFACE ${MODEST_INCLUDE_DIR})
