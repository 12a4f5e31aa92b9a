# Fails unless the program EXE takes from MoxSharedMemory only functions of the C interface:
# none of the exported classes' symbols is undefined in it, and moxsm_open is.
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
message(STATUS "${EXE} uses only the C interface")
