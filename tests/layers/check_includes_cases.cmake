# The include check against small trees of its own, one case each, so that a check that could no
# longer fail would be noticed: cmake -DCHECK=<check_includes.cmake> -DWORK=<dir> -P <this>.
cmake_minimum_required(VERSION 3.25)

# What every case's tree holds besides its one file: the headers that the cases name, empty.
set(skeleton include/MoxSharedMemory.h include/MoxSharedMemoryC.h include/MoxSharedMemoryTypes.h
  include/MoxSharedMemoryResult.h platform/platform.h platform/posix/sys.h
  platform/win/windows_gateway.h signalmemory/SignalWords.h threadpool/TickFrame.h
  tests/support/test_support.h bench/bench.h)

set(failures)
set(n 0)
# check_case(<pass|fail> <file> <text> [<exemptions>]): a tree of the skeleton and <file> holding
# <text>; the check must accept it (pass) or reject it (fail).
function(check_case expect file text)
  math(EXPR i "${n} + 1")
  set(n ${i} PARENT_SCOPE)
  set(root ${WORK}/case${i})
  file(REMOVE_RECURSE ${root})
  foreach(f IN LISTS skeleton)
    file(WRITE ${root}/${f} "")
  endforeach()
  file(WRITE ${root}/${file} "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} "-DEXEMPT=${ARGV3}" -P ${CHECK}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if((expect STREQUAL "pass" AND NOT rc EQUAL 0) OR (expect STREQUAL "fail" AND rc EQUAL 0))
    set(failures "${failures}case ${i}, ${file}: \"${text}\" should ${expect}:\n${out}\n" PARENT_SCOPE)
  endif()
endfunction()

# The platform layer: its own headers and the two public headers that know no classes only.
check_case(fail platform/posix/a.cpp [[#include "signalmemory/SignalWords.h"]])
check_case(fail platform/posix/a.cpp [[#include "threadpool/TickFrame.h"]])
check_case(fail platform/posix/a.cpp [[#include "MoxSharedMemoryC.h"]])
check_case(fail platform/common/a.h [[#include "MoxSharedMemory.h"]])
check_case(fail platform/posix/a.cpp [[#include "tests/support/test_support.h"]])
check_case(pass platform/posix/a.cpp [[#include "MoxSharedMemoryResult.h"]])
check_case(pass platform/posix/a.cpp [[#include "MoxSharedMemoryTypes.h"]])
check_case(pass platform/posix/a.cpp [[#include "platform/posix/sys.h"]])
check_case(pass platform/posix/a.cpp [[#include <stdint.h>]])
# Nor does it name the core's classes, except in comments.
check_case(fail platform/common/a.h "void ForgetMonitor(const CSMemoryInterface* pObject);")
check_case(pass platform/common/a.h "// replaces what CSWorkThread would otherwise meet")
# Public headers: each other only, by bare name.
check_case(fail include/MoxSharedMemoryTypes.h [[#include "platform/win/windows_gateway.h"]])
check_case(fail include/MoxSharedMemoryTypes.h [[#include "win/windows_gateway.h"]])
check_case(fail include/MoxSharedMemory.h [[#include "include/MoxSharedMemoryTypes.h"]])
check_case(pass include/MoxSharedMemory.h [[#include "MoxSharedMemoryTypes.h"]])
check_case(pass include/MoxSharedMemoryTypes.h [[#include <windows.h>]])
# The core below the C interface; nothing of the library above the tests.
check_case(fail signalmemory/a.cpp [[#include "MoxSharedMemoryC.h"]])
check_case(pass signalmemory/MoxSharedMemoryC.cpp [[#include "MoxSharedMemoryC.h"]])
check_case(fail threadpool/a.cpp [[#include "tests/support/test_support.h"]])
# Benchmarks: no test header, in any spelling.
check_case(fail bench/a.cpp [[#include "tests/support/test_support.h"]])
check_case(fail bench/a.cpp [[#include "support/test_support.h"]])
check_case(pass bench/a.cpp [[#include "bench/bench.h"]])
# One path style.
check_case(fail bench/a.cpp [[#include "bench.h"]])
check_case(fail tests/x/a.cpp [[#include "support/test_support.h"]])
check_case(fail threadpool/a.cpp [[#include <platform/platform.h>]])
check_case(fail signalmemory/a.cpp [[#include "posix/sys.h"]])
check_case(pass tests/x/a.cpp [[#include "gtest/gtest.h"]])
check_case(pass tests/x/a.cpp [[#include "moxsm_version.h"]])
check_case(pass tests/x/a.cpp [[#include <MoxSharedMemory.h>]])
# Exemptions: they cover what they name, and one that covers nothing wrong fails.
check_case(pass bench/a.cpp [[#include "support/test_support.h"]] bench/a.cpp)
check_case(pass tools/x/a.cpp [[#include "a.cpp"]] tools)
check_case(fail bench/a.cpp [[#include "bench/bench.h"]] bench/a.cpp)
# Exempt from the style and bench rules only, never from the layers'.
check_case(fail platform/posix/a.cpp [[#include "sys.h"
#include "signalmemory/SignalWords.h"]] platform)

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${n} cases: the include check tells each one right")
