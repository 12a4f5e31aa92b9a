# Fails unless the program EXE takes from MoxSharedMemory only functions of the C interface:
# none of the exported classes' symbols is undefined in it, and moxsm_open is; and unless it
# defines none of the classes' symbols either.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MoxCheck.cmake)
moxsm_check_run(undefined COMMAND nm -u -C ${EXE})
if(undefined MATCHES "CSThreadControl|CSTimerThread|CSWorkThread|CSMemoryInterface")
  message(FATAL_ERROR "${EXE} uses the exported classes:\n${undefined}")
endif()
if(NOT undefined MATCHES "moxsm_open")
  message(FATAL_ERROR "${EXE} does not call the C interface")
endif()
# Nor may it define symbols of the library's classes' names: on Linux they would interpose the
# library's own (its virtual tables first), and the library would call the program's code.
moxsm_check_run(defined COMMAND nm --defined-only ${EXE})
if(defined MATCHES "_ZNK?(17CSMemoryInterface|24ISMemoryInterface2Parent)|_ZT[VIS](17CSMemoryInterface|24ISMemoryInterface2Parent)")
  message(FATAL_ERROR "${EXE} defines symbols of the library's own classes")
endif()
message(STATUS "${EXE} uses only the C interface")
