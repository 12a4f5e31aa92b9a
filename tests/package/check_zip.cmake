# Makes the Windows .zip with CPack in a scratch folder and fails unless it holds the DLL, its
# import libraries, the headers, the licence (and moxsig.exe when the build has it), and nothing of
# the tests. Usage: cmake -DCPACK=<cpack> -DBUILD=<build> -DWORK=<dir> -DVERSION=<v>
#                         -DWITH_MOXSIG=0|1 -DWITH_MSVC_LIB=0|1 -P check_zip.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${WORK}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
set(zip ${WORK}/MoxSharedMemory-${VERSION}-win64.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack -G ZIP failed (${rc}):\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
set(top MoxSharedMemory-${VERSION}-win64)
set(expected bin/MoxSharedMemory.dll lib/libMoxSharedMemory.dll.a include/MoxSharedMemory.h
  include/MoxSharedMemoryTypes.h include/MoxSharedMemoryC.h lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake LICENSE
  CHANGELOG.md)
if(WITH_MOXSIG)
  list(APPEND expected bin/moxsig.exe)
endif()
if(WITH_MSVC_LIB)
  list(APPEND expected lib/MoxSharedMemory.lib)  # the C interface's, for Visual Studio
endif()
foreach(f ${expected})
  string(FIND "${listing}" "${top}/${f}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${zip} lacks ${f}; it holds:\n${listing}")
  endif()
endforeach()
if(listing MATCHES "(_test|_child|_peer|_holder|_loader)\\.exe|gtest|gmock|moxsm_static")
  message(FATAL_ERROR "${zip} holds test or internal files:\n${listing}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "${top}.zip: DLL, import library, headers, licence")
