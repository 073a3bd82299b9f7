# Cross-compiling for Windows x86-64 with Debian's mingw-w64 g++.
#
# BRIDGE_WINDOWS_PREFIX names the folder that scripts/windows-build.sh fills with the libraries
# built for Windows (OpenSSL, nghttp2, libcurl, fmt, googletest, Boost.JSON/URL); it comes from
# the cache or, failing that, from the environment variable of the same name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRIDGE_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants: the plain names may be the win32-thread build, which has no std::thread.
set(CMAKE_C_COMPILER ${BRIDGE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIDGE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIDGE_MINGW_TRIPLE}-windres)

if(NOT BRIDGE_WINDOWS_PREFIX AND DEFINED ENV{BRIDGE_WINDOWS_PREFIX})
  set(BRIDGE_WINDOWS_PREFIX "$ENV{BRIDGE_WINDOWS_PREFIX}")
endif()
if(NOT BRIDGE_WINDOWS_PREFIX)
  message(FATAL_ERROR "BRIDGE_WINDOWS_PREFIX is not set: scripts/windows-build.sh builds the "
                      "Windows libraries and sets it")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRIDGE_WINDOWS_PREFIX)

# Only the mingw sysroot and the prefix: a header or library of the build machine would compile
# and then fail at link time or, worse, at run time.
set(CMAKE_FIND_ROOT_PATH /usr/${BRIDGE_MINGW_TRIPLE} ${BRIDGE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config (nghttp2) reads only the prefix's .pc files, and the paths in them stay as written.
set(ENV{PKG_CONFIG_LIBDIR} ${BRIDGE_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under wine: add_test and gtest_discover_tests prefix their command lines
# with it. Debian does not put wine64 on PATH.
find_program(BRIDGE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(BRIDGE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIDGE_WINE64})
endif()
# Each test program lists its tests when ctest runs, not when it is built: the build needs no
# wine, and the test run prepares it first (scripts/windows-build.sh).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
