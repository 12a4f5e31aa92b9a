# Packages with CPack, from what `cmake --install` installs:
#   Linux:   cpack -G DEB  (in the build folder) -> moxsharedmemory_<version>_<arch>.deb
#   Windows: cpack -G ZIP  (in build/win)        -> MoxSharedMemory-<version>-win64.zip
# The version is the project's one number.
set(CPACK_PACKAGE_NAME MoxSharedMemory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MoxSharedMemory developers")
set(CPACK_PACKAGE_CONTACT "MoxSharedMemory developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Signals and application data shared by cooperating processes through named shared memory")
set(CPACK_PACKAGE_DESCRIPTION
  "The library, its public headers, its CMake and pkg-config packages, and the moxsig tool.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME MoxSharedMemory-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME moxsharedmemory)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Creates the user of moxsig's service units (cmake/MoxServices.cmake).
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/systemd/postinst)
  # The Depends line from what the binaries link (dpkg-dev's dpkg-shlibdeps).
  find_program(MOXSM_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MOXSM_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "dpkg-shlibdeps not found (dpkg-dev): a .deb made now carries no Depends line")
  endif()
endif()

include(CPack)
