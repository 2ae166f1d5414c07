# SPDX-License-Identifier: AGPL-3.0-or-later
# Every outside library the project links, found once here so that each
# component names the same imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(ZXCVBN IMPORTED_TARGET zxcvbn)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(POLKIT REQUIRED IMPORTED_TARGET polkit-gobject-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
if(TUQ_BUILD_DESKTOP)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()

# Debian's cpp-httplib is compiled: its header only declares what the shared
# library defines, so the library is linked with it.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
add_library(tuq_httplib INTERFACE)
target_include_directories(tuq_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(tuq_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(tuq_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(httplib::httplib ALIAS tuq_httplib)

if(TUQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TUQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The view-only renderer's PDF parser is a static library: its own static link
# line, plus the HarfBuzz its .pc file leaves out.
pkg_check_modules(MUPDF REQUIRED mupdf)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED harfbuzz)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# The first frame of an animated WebP and a WebP's EXIF chunk come through its demuxer.
pkg_check_modules(LIBWEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
add_library(tuq_mupdf INTERFACE)
target_include_directories(tuq_mupdf SYSTEM INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})
target_link_libraries(tuq_mupdf INTERFACE ${MUPDF_STATIC_LDFLAGS} -lharfbuzz -lfreetype -lpng16 -lm)
add_library(mupdf::mupdf ALIAS tuq_mupdf)
