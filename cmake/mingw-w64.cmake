# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread and
# std::mutex), executables linked statically so that they need no DLL beside them, and
# Wine as the emulator, so that ctest and the test discovery run the .exe files.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DKALVIDO_WINDOWS_DEPS=build/windows-deps -DKALVIDO_CORE_ONLY=ON
#
# KALVIDO_WINDOWS_DEPS names the prefix holding the libraries built for Windows
# (scripts/test_windows.sh builds them there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KALVIDO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KALVIDO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALVIDO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KALVIDO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KALVIDO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KALVIDO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Windows 10 and later; Unicode Win32 calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# One .exe each, with the C and C++ runtimes and winpthreads inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")

if(NOT KALVIDO_WINDOWS_DEPS AND DEFINED ENV{KALVIDO_WINDOWS_DEPS})
  set(KALVIDO_WINDOWS_DEPS $ENV{KALVIDO_WINDOWS_DEPS})
endif()
set(KALVIDO_WINDOWS_DEPS "${KALVIDO_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALVIDO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KALVIDO_MINGW_TRIPLE} ${KALVIDO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the Windows prefix only, never with the build machine's libraries.
if(KALVIDO_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${KALVIDO_WINDOWS_DEPS}/lib/pkgconfig:${KALVIDO_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# wine64 runs the tests (and the discovery of their names).
find_program(KALVIDO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KALVIDO_WINE64 NAMES wine64 wine)
if(KALVIDO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALVIDO_WINE64})
endif()
