# Cross-builds the 64-bit Windows DLL with Debian's mingw-w64 (posix threading model) and runs
# what it builds, the tests included, under Wine:
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MOXSM_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex need it; winpthread is linked statically.
find_program(CMAKE_CXX_COMPILER NAMES ${MOXSM_MINGW_TRIPLE}-g++-posix ${MOXSM_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${MOXSM_MINGW_TRIPLE}-gcc-posix ${MOXSM_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MOXSM_MINGW_TRIPLE}-windres REQUIRED)
find_program(MOXSM_MINGW_OBJDUMP NAMES ${MOXSM_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${MOXSM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program of the build (the tests, their helpers) carries its runtime inside, so that Wine
# needs no mingw DLL on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and gtest discovery run Windows programs through Wine, in a prefix of the build's own.
# A console program needs no display.
set(MOXSM_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader for 64-bit programs")
set(MOXSM_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the test runs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEDEBUG=-all WINEPREFIX=${MOXSM_WINEPREFIX} ${MOXSM_WINE})
