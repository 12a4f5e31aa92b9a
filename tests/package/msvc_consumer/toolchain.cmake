# An MSVC-ABI build on Linux with Debian's clang-cl and lld-link, and no Windows SDK: the compiler
# is checked by compiling only, and programs link no default library (they bring their own
# kernel32 import library and entry point, as tests/capi/windows/msvc_client.c does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 clang-cl-15 clang-cl-16 REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 lld-link-15 lld-link-16 REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 llvm-lib-15 llvm-lib-16 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 llvm-rc-15 llvm-rc-16 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 llvm-mt-15 llvm-mt-16 REQUIRED)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "No default libraries: there is no SDK" FORCE)
