# Cross-builds the Windows x86-64 programs with Debian's mingw-w64
# (package g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs link the C and C++ runtimes statically, so each .exe needs no
# DLL beyond those of Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(REGCONV_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
set(CMAKE_C_COMPILER ${REGCONV_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${REGCONV_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${REGCONV_MINGW_PREFIX}-windres)

# Headers and libraries come from the Windows sysroot alone; programs such
# as the build tools still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${REGCONV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
