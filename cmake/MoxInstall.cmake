# Installation: the library, the public headers, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS MoxSharedMemory EXPORT MoxSharedMemoryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/MoxSharedMemory.h include/MoxSharedMemoryTypes.h include/MoxSharedMemoryC.h
  include/MoxSharedMemoryResult.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The Python package (pure Python, over the C interface), in a site-packages-style directory of
# the prefix; it finds the library in the prefix's lib directories.
set(MOXSM_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
  "Where cmake --install puts the Python package moxsharedmemory, relative to the prefix")
install(DIRECTORY python/moxsharedmemory DESTINATION ${MOXSM_PYTHON_INSTALL_DIR}
  PATTERN "__pycache__" EXCLUDE)
install(EXPORT MoxSharedMemoryTargets
  NAMESPACE MoxSharedMemory::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory)
configure_package_config_file(cmake/MoxSharedMemoryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MoxSharedMemoryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfig.cmake
  ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory)
# The .pc file finds the prefix relative to itself: one ".." per component of its directory.
set(MOXSM_PC_UP "")
string(REPLACE "/" ";" _moxsm_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(_part IN LISTS _moxsm_pc_parts)
  string(APPEND MOXSM_PC_UP "/..")
endforeach()
configure_file(cmake/MoxSharedMemory.pc.in ${PROJECT_BINARY_DIR}/MoxSharedMemory.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/MoxSharedMemory.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence and the changelog travel with every installed tree and package.
if(WIN32)
  set(MOXSM_INSTALL_DOCDIR .)
else()
  set(MOXSM_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/moxsharedmemory)
endif()
install(FILES LICENSE CHANGELOG.md DESTINATION ${MOXSM_INSTALL_DOCDIR})
