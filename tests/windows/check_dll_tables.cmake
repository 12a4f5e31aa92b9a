# Reads MoxSharedMemory.dll's import and export tables with objdump -p and fails unless it
# imports only Windows system DLLs and exports the four classes (their vtables, type information
# and members) and the C interface, and none of the library's internal names.
cmake_minimum_required(VERSION 3.25)
if(NOT OBJDUMP OR NOT EXISTS "${DLL}")
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DDLL=<dll> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MoxCheck.cmake)
moxsm_check_run(dump COMMAND ${OBJDUMP} -p ${DLL})

# Imports: every DLL named must be one of the system's.
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll advapi32.dll user32.dll ucrtbase.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
foreach(entry ${names})
  string(REGEX REPLACE "DLL Name: *" "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  message(STATUS "imports ${dll}")
  if(NOT dll IN_LIST system_dlls)
    message(FATAL_ERROR "${DLL} imports ${dll}, which is not a Windows system DLL")
  endif()
endforeach()

# Exports: the classes whole.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table.*" exports "${dump}")
set(expected
  _ZTV15CSThreadControl _ZTV13CSTimerThread _ZTV12CSWorkThread _ZTV17CSMemoryInterface
  _ZTI15CSThreadControl _ZTI13CSTimerThread _ZTI12CSWorkThread _ZTI17CSMemoryInterface
  _ZN15CSThreadControlC1Ei _ZN15CSThreadControl12CreateThreadEi _ZN15CSThreadControl11CloseThreadEv
  _ZN13CSTimerThread13TimerCallbackEP21_TP_CALLBACK_INSTANCEPvP9_TP_TIMER
  _ZN12CSWorkThread13AddThreadDataEiiimm _ZN12CSWorkThread16CreateWorkThreadEPv
  _ZN17CSMemoryInterface12CreateMemoryEy _ZN17CSMemoryInterface10LockMemoryEv
  _ZN17CSMemoryInterface12UnlockMemoryEv _ZN17CSMemoryInterface10SendSignalEiiimm
  _ZNK17CSMemoryInterface13GetSignalDataEiiRi)
moxsm_check_contains("${exports}" "] " "\n" "${DLL} does not export" ${expected})
# The C interface, under its plain names (what MoxSharedMemoryC.def and MoxSharedMemory.lib name).
moxsm_c_functions(c_functions)
moxsm_check_contains("${exports}" "] " "\n" "${DLL} does not export (undecorated)" ${c_functions})
# Internal names; the library's namespace shows as "5moxsm" in a mangled name.
# The thunk of the parent interface's operation: its offset follows the class layout.
if(NOT exports MATCHES "\\] _ZThn[0-9]+_N17CSMemoryInterface28ISWT2P_ProcessSendSignalDataEiiimm\n")
  message(FATAL_ERROR "${DLL} does not export the ISWT2P_ProcessSendSignalData thunk")
endif()
foreach(internal MoxTrace MoxDebugAlloc CMoxNamedSemaphore CSWorkThreadData 5moxsm CMoxC)
  if(exports MATCHES "\\] [_A-Za-z0-9]*${internal}")
    message(FATAL_ERROR "${DLL} exports an internal name (${internal})")
  endif()
endforeach()
message(STATUS "${DLL}: imports only system DLLs; exports the four classes and the C interface")
