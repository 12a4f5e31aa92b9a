# Makes the Windows .zip with CPack in a scratch folder and fails unless it holds the DLL, its
# import libraries, every public header, the licence (and moxsig.exe when the build has it), and
# nothing of the tests. Then unpacks it and builds outside programs against the unpacked tree
# only: the consumers of tests/package/consumer with mingw-w64 through find_package (the one
# through the header-only layer runs under Wine), and, with the MSVC import library, the C client
# in MSVC mode (clang-cl, lld-link) through MoxSharedMemory::MoxSharedMemoryC_msvc, run under Wine.
# Usage: cmake -DCPACK=<cpack> -DBUILD=<build> -DWORK=<dir> -DVERSION=<v> -DWITH_MOXSIG=0|1
#              -DWITH_MSVC_LIB=0|1 -DSOURCE=<source tree> -DWINE=<wine64> -DWINEPREFIX=<prefix>
#              -P check_zip.cmake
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
set(expected bin/MoxSharedMemory.dll lib/libMoxSharedMemory.dll.a
  lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake LICENSE CHANGELOG.md)
file(GLOB headers RELATIVE ${SOURCE}/include ${SOURCE}/include/*.h)
foreach(h IN LISTS headers)
  list(APPEND expected include/${h})
endforeach()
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

# The unpacked tree, and nothing of the build, is what the consumers see.
file(MAKE_DIRECTORY ${WORK}/unzipped)
moxsm_check_run(out COMMAND ${CMAKE_COMMAND} -E chdir ${WORK}/unzipped ${CMAKE_COMMAND} -E tar xf ${zip})
set(tree ${WORK}/unzipped/${top})
set(package_dir ${tree}/lib/cmake/MoxSharedMemory)
set(run ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${WINEPREFIX} ${WINE})

moxsm_check_run(out COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/package/consumer -B ${WORK}/mingw
  -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
  -DMoxSharedMemory_DIR=${package_dir})
moxsm_check_run(out COMMAND ${CMAKE_COMMAND} --build ${WORK}/mingw)
# Beside the DLL, as a program ships; the classes' consumer is linked only (its thread pools are
# run by the suite's own tests under Wine).
file(COPY ${tree}/bin/MoxSharedMemory.dll DESTINATION ${WORK}/mingw)
moxsm_check_run(out COMMAND ${run} ${WORK}/mingw/portable_consumer.exe ${VERSION} TIMEOUT 120)
message(STATUS "${out}")

if(WITH_MSVC_LIB)
  moxsm_check_run(out COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/package/msvc_consumer -B ${WORK}/msvc
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/tests/package/msvc_consumer/toolchain.cmake
    -DCMAKE_BUILD_TYPE=Release -DMoxSharedMemory_DIR=${package_dir}
    -DMSVC_CLIENT=${SOURCE}/tests/capi/windows/msvc_client.c
    -DKERNEL32_DEF=${SOURCE}/tests/capi/windows/kernel32.def)
  moxsm_check_run(out COMMAND ${CMAKE_COMMAND} --build ${WORK}/msvc)
  file(COPY ${tree}/bin/MoxSharedMemory.dll DESTINATION ${WORK}/msvc)
  moxsm_check_run(out COMMAND ${run} ${WORK}/msvc/msvc_consumer.exe TIMEOUT 120)
  message(STATUS "${out}")
endif()
file(REMOVE_RECURSE ${WORK})
set(how "with mingw-w64")
if(WITH_MSVC_LIB)
  string(APPEND how " and in MSVC mode")
endif()
message(STATUS "${top}.zip: DLL, import libraries, headers, licence; built against ${how}")
