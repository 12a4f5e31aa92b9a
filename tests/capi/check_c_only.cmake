# Fails unless the program EXE takes from MoxSharedMemory only functions of the C interface:
# none of the exported classes' symbols is undefined in it, and moxsm_open is; and unless it
# defines none of the classes' symbols either.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -u -C ${EXE} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${EXE}")
endif()
if(undefined MATCHES "CSThreadControl|CSTimerThread|CSWorkThread|CSMemoryInterface")
  message(FATAL_ERROR "${EXE} uses the exported classes:\n${undefined}")
endif()
if(NOT undefined MATCHES "moxsm_open")
  message(FATAL_ERROR "${EXE} does not call the C interface")
endif()
# Nor may it define symbols of the library's classes' names: on Linux they would interpose the
# library's own (its virtual tables first), and the library would call the program's code.
execute_process(COMMAND nm --defined-only ${EXE} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${EXE}")
endif()
if(defined MATCHES "_ZNK?(17CSMemoryInterface|24ISMemoryInterface2Parent)|_ZT[VIS](17CSMemoryInterface|24ISMemoryInterface2Parent)")
  message(FATAL_ERROR "${EXE} defines symbols of the library's own classes")
endif()
message(STATUS "${EXE} uses only the C interface")
