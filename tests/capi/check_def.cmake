# Fails unless MoxSharedMemoryC.def (from which MoxSharedMemory.lib is made) lists exactly the
# functions that MoxSharedMemoryC.h declares.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MoxCheck.cmake)
moxsm_c_functions(declared ${HEADER})
file(READ ${DEF} def)
string(REGEX REPLACE ";[^\n]*" "" def "${def}")  # comments
string(REGEX MATCHALL "\n[ \t]+moxsm_[a-z_]+" listed "${def}")
string(REGEX REPLACE "[\n \t]+" "" listed "${listed}")
list(SORT declared)
list(SORT listed)
if(NOT declared STREQUAL listed)
  message(FATAL_ERROR "${DEF} lists\n  ${listed}\nbut ${HEADER} declares\n  ${declared}")
endif()
message(STATUS "the .def lists the header's ${declared}")
