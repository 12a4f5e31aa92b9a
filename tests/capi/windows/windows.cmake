# Windows build only: a C client built for the MSVC ABI with clang and lld-link, linked against the
# MSVC-format MoxSharedMemory.lib and an import library of kernel32 made here, run under Wine as
# two processes; and the header-only C++ layer built the same way. Needs clang, lld-link and llvm-dlltool (Debian: clang, lld, llvm).
find_program(MOXSM_CLANG NAMES clang clang-14 clang-15 clang-16)
find_program(MOXSM_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16)
if(NOT MOXSM_CLANG OR NOT MOXSM_LLD_LINK OR NOT MOXSM_MSVC_IMPORT_LIB)
  # A test that fails says so in every run, where a warning at configure time goes unseen.
  set(why "clang, lld-link or llvm-dlltool missing (Debian: clang lld llvm): no MSVC-mode client")
  message(WARNING "${why}")
  add_test(NAME capi_msvc_client COMMAND ${CMAKE_COMMAND} -E echo "${why}")
  set_tests_properties(capi_msvc_client PROPERTIES WILL_FAIL TRUE)
  return()
endif()

set(dir ${CMAKE_CURRENT_LIST_DIR})
set(out ${CMAKE_CURRENT_BINARY_DIR}/msvc)
set(kernel32 ${out}/kernel32.lib)
set(msvc_flags --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector
  -mno-stack-arg-probe -O2 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/include)
add_custom_command(OUTPUT ${kernel32}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
  COMMAND ${MOXSM_LLVM_DLLTOOL} -m i386:x86-64 -d ${dir}/kernel32.def -l ${kernel32}
  DEPENDS ${dir}/kernel32.def VERBATIM)

# moxsm_msvc_program(<name> <source> [FLAGS <clang flags>...] [DEPENDS <headers>...]): the
# freestanding program capi_<name>.exe, next to the DLL where the loader finds it, compiled from
# <source> in MSVC mode and linked against MoxSharedMemory.lib and kernel32 alone; the test
# capi_<name> runs it under Wine.
function(moxsm_msvc_program name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FLAGS;DEPENDS")
  set(obj ${out}/${name}.obj)
  set(exe ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/capi_${name}.exe)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${MOXSM_CLANG} ${msvc_flags} ${arg_FLAGS} -c ${dir}/${source} -o ${obj}
    DEPENDS ${dir}/${source} ${arg_DEPENDS} VERBATIM)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${MOXSM_LLD_LINK} /nologo /nodefaultlib /entry:start /subsystem:console
            /out:${exe} ${obj} ${MOXSM_MSVC_IMPORT_LIB} ${kernel32}
    DEPENDS ${obj} ${kernel32} ${MOXSM_MSVC_IMPORT_LIB} VERBATIM)
  add_custom_target(capi_${name} ALL DEPENDS ${exe})
  add_dependencies(capi_${name} MoxSharedMemory MoxSharedMemory_msvc_lib)
  add_test(NAME capi_${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${exe})
  set_tests_properties(capi_${name} PROPERTIES TIMEOUT 120)
  moxsm_test_names(capi_${name})
endfunction()

moxsm_msvc_program(msvc_client msvc_client.c
  DEPENDS ${PROJECT_SOURCE_DIR}/include/MoxSharedMemoryC.h)
# The header-only C++ layer in MSVC mode, freestanding in the same way.
moxsm_msvc_program(msvc_portable msvc_portable.cpp
  FLAGS -x c++ -std=c++17 -fno-exceptions -fno-rtti
  DEPENDS ${PROJECT_SOURCE_DIR}/include/MoxSharedMemoryPortable.h
          ${PROJECT_SOURCE_DIR}/include/MoxSharedMemoryC.h)
