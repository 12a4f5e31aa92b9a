# Makes the Windows .zip with CPack in a scratch folder and fails unless it holds the DLL, its
# import libraries, the headers, the licence (and moxsig.exe when the build has it), and nothing of
# the tests. Usage: cmake -DCPACK=<cpack> -DBUILD=<build> -DWORK=<dir> -DVERSION=<v>
#                         -DWITH_MOXSIG=0|1 -DWITH_MSVC_LIB=0|1 -P check_zip.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MoxCheck.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
moxsm_check_run(out COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${WORK})
set(zip ${WORK}/MoxSharedMemory-${VERSION}-win64.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack -G ZIP made no ${zip}:\n${out}")
endif()
moxsm_check_run(listing COMMAND ${CMAKE_COMMAND} -E tar tf ${zip})
set(top MoxSharedMemory-${VERSION}-win64)
set(expected bin/MoxSharedMemory.dll lib/libMoxSharedMemory.dll.a include/MoxSharedMemory.h
  include/MoxSharedMemoryTypes.h include/MoxSharedMemoryC.h include/MoxSharedMemoryResult.h
  lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake LICENSE
  CHANGELOG.md)
if(WITH_MOXSIG)
  list(APPEND expected bin/moxsig.exe)
endif()
if(WITH_MSVC_LIB)
  list(APPEND expected lib/MoxSharedMemory.lib)  # the C interface's, for Visual Studio
endif()
moxsm_check_contains("${listing}" "${top}/" "\n" "${zip} lacks" ${expected})
if(listing MATCHES "(_test|_child|_peer|_holder|_loader)\\.exe|gtest|gmock|moxsm_static")
  message(FATAL_ERROR "${zip} holds test or internal files:\n${listing}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "${top}.zip: DLL, import library, headers, licence")
