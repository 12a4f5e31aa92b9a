# Installation: the library, the public headers, a CMake package and a pkg-config file.
# Every rule names its component, which is also its Debian package (cmake/MoxPackage.cmake):
#   runtime  the shared library (the DLL on Windows)          libmoxsharedmemory1
#   dev      headers, the .so link, import libraries, CMake and pkg-config files
#                                                             libmoxsharedmemory-dev
#   moxsig   the tool (tools/, installed as the default component there)          moxsig
#   python   the Python package                               python3-moxsharedmemory
#   doc      the licence and the changelog of a prefix or Windows install (the .debs carry
#            their own, in Debian's form)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS MoxSharedMemory EXPORT MoxSharedMemoryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Every public header: the classes', the C interface's and the header-only C++ layer over it
# (MoxSharedMemoryPortable.h, for Visual Studio and clang-cl programs).
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
# The Python package (pure Python, over the C interface), in a site-packages-style directory of
# the prefix; it finds the library in the prefix's lib directories.
set(MOXSM_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
  "Where cmake --install puts the Python package moxsharedmemory, relative to the prefix")
install(DIRECTORY python/moxsharedmemory DESTINATION ${MOXSM_PYTHON_INSTALL_DIR} COMPONENT python
  PATTERN "__pycache__" EXCLUDE)
install(EXPORT MoxSharedMemoryTargets
  NAMESPACE MoxSharedMemory::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory COMPONENT dev)
# The MSVC-format import library, when the Windows build makes one: the package offers it as a
# target of its own (MoxSharedMemoryConfig.cmake.in).
if(WIN32 AND MOXSM_MSVC_IMPORT_LIB)
  set(MOXSM_PACKAGE_MSVC_LIB MoxSharedMemory.lib)
else()
  set(MOXSM_PACKAGE_MSVC_LIB "")
endif()
configure_package_config_file(cmake/MoxSharedMemoryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MoxSharedMemoryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfig.cmake
  ${PROJECT_BINARY_DIR}/MoxSharedMemoryConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MoxSharedMemory COMPONENT dev)
# The .pc file finds the prefix relative to itself: one ".." per component of its directory.
set(MOXSM_PC_UP "")
string(REPLACE "/" ";" _moxsm_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(_part IN LISTS _moxsm_pc_parts)
  string(APPEND MOXSM_PC_UP "/..")
endforeach()
configure_file(cmake/MoxSharedMemory.pc.in ${PROJECT_BINARY_DIR}/MoxSharedMemory.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/MoxSharedMemory.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The licence and the changelog travel with every installed tree and package.
if(WIN32)
  set(MOXSM_INSTALL_DOCDIR .)
else()
  set(MOXSM_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/moxsharedmemory)
endif()
install(FILES LICENSE CHANGELOG.md DESTINATION ${MOXSM_INSTALL_DOCDIR} COMPONENT doc)

# What only the Debian packages hold, left out of `cmake --install` (EXCLUDE_FROM_ALL: CPack
# installs each component by name, and so gets them): in each package's doc directory the
# copyright file, Debian's changelog and the upstream one, compressed as Debian wants them; the
# lintian overrides; moxsig's manual page (made from its --help by help2man, when installed).
if(NOT WIN32)
  set(MOXSM_DEB_PACKAGES runtime=libmoxsharedmemory1 dev=libmoxsharedmemory-dev moxsig=moxsig
    python=python3-moxsharedmemory)
  set(MOXSM_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
  find_program(MOXSM_GZIP gzip)
  set(_moxsm_deb_outputs ${MOXSM_DEB_DIR}/changelog.Debian.gz ${MOXSM_DEB_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${_moxsm_deb_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MOXSM_DEB_DIR}
    COMMAND ${MOXSM_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${MOXSM_DEB_DIR}/changelog.Debian.gz
    COMMAND ${MOXSM_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${MOXSM_DEB_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    COMMENT "Debian changelogs" VERBATIM)
  add_custom_target(moxsm_deb_files ALL DEPENDS ${_moxsm_deb_outputs})
  foreach(_pair IN LISTS MOXSM_DEB_PACKAGES)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _component)
    list(GET _pair 1 _package)
    install(FILES packaging/debian/copyright ${_moxsm_deb_outputs}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
      COMPONENT ${_component} EXCLUDE_FROM_ALL)
    if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/debian/${_package}/lintian-overrides)
      install(FILES packaging/debian/${_package}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${_package}
        COMPONENT ${_component} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
endif()

# moxsig's manual page for its package, written from its --help by help2man; without help2man
# the package has none (and lintian says so). Not in sanitizer builds, whose programs are not
# packaged and may report at exit.
if(NOT WIN32 AND MOXSM_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt
   AND MOXSM_SANITIZE STREQUAL "")
  find_program(MOXSM_HELP2MAN help2man)
  if(MOXSM_HELP2MAN)
    set(_moxsm_man ${MOXSM_DEB_DIR}/moxsig.1)
    add_custom_command(OUTPUT ${_moxsm_man}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MOXSM_DEB_DIR}
      COMMAND ${MOXSM_HELP2MAN} --no-info --no-discard-stderr
              --name "reads and writes the signals of MoxSharedMemory regions"
              --output ${_moxsm_man} $<TARGET_FILE:moxsig>
      COMMAND ${MOXSM_GZIP} -9nf ${_moxsm_man}
      DEPENDS moxsig COMMENT "moxsig.1 from moxsig --help" VERBATIM)
    add_custom_target(moxsm_moxsig_man ALL DEPENDS ${_moxsm_man}.gz)
    install(FILES ${_moxsm_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT moxsig EXCLUDE_FROM_ALL)
  else()
    message(STATUS "help2man not found: the moxsig package gets no manual page")
  endif()
endif()
