# Every dynamic symbol the library defines belongs to one of the four exported classes or is a
# function of the C interface; each of the four has its virtual table exported, and the C
# interface is there whole.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MoxCheck.cmake)
moxsm_check_run(syms COMMAND nm -D --defined-only -C ${LIB})
string(REPLACE "\n" ";" lines "${syms}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "CSThreadControl|CSTimerThread|CSWorkThread|CSMemoryInterface| T moxsm_[a-z_]+$")
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
endforeach()
moxsm_check_contains("${syms}" "vtable for " "\n" "not exported: the vtable for"
  CSThreadControl CSTimerThread CSWorkThread CSMemoryInterface)
# Clients compile GetSignalData inline from the header; binaries built before call the export.
if(NOT syms MATCHES "CSMemoryInterface::GetSignalData\\(int, int, int&\\) const")
  message(FATAL_ERROR "the out-of-line GetSignalData(int, int, int&) is not exported")
endif()
moxsm_c_functions(c_functions)
moxsm_check_contains("${syms}" " T " "\n" "not exported:" ${c_functions})
if(syms MATCHES "CreateThreadpool|CreateFileMappingA|DllMain")
  message(FATAL_ERROR "a platform function leaked into the exports")
endif()
