# Packages with CPack, from what `cmake --install` installs:
#   Linux:   cpack -G DEB   (in the build folder) -> four .debs, one per component (below)
#   Windows: cpack -G ZIP   (in build/win)        -> MoxSharedMemory-<version>-win64.zip
#            cpack -G NSIS  (in build/win)        -> MoxSharedMemory-<version>-win64.exe
# The version is the project's one number.
set(CPACK_PACKAGE_NAME MoxSharedMemory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MoxSharedMemory developers")
# Whoever publishes the packages names themselves here.
set(MOXSM_PACKAGE_MAINTAINER "MoxSharedMemory developers <moxsharedmemory@example.org>" CACHE STRING
  "Maintainer of the packages: Name <address>")
set(CPACK_PACKAGE_CONTACT "${MOXSM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Signals and data shared by processes through named shared memory")
set(CPACK_PACKAGE_DESCRIPTION
  "The library, its public headers, its CMake and pkg-config packages, and the moxsig tool.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The values below reach cpack as written (the installer's script has quotes and ${...}).
set(CPACK_VERBATIM_VARIABLES ON)
# Read by cpack when it runs, for what differs by generator.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)

if(WIN32)
  # One package holding every component (the zip, and the installer without a components page).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_MONOLITHIC_INSTALL ON)
  set(CPACK_PACKAGE_FILE_NAME MoxSharedMemory-${PROJECT_VERSION}-win64)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY MoxSharedMemory)
  set(CPACK_NSIS_PACKAGE_NAME "MoxSharedMemory ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "MoxSharedMemory ${PROJECT_VERSION}")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_CONTACT "${MOXSM_PACKAGE_MAINTAINER}")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY MoxSharedMemory)
  # The uninstaller of CPack's template leaves the vendor's (empty) registry key, and an empty
  # user PATH where the install made it hold the bin folder alone: both go here, before it
  # takes the folder off PATH.
  string(CONCAT CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegKey SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\\MoxSharedMemory\"\n"
    "  DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"\n"
    "  ReadRegStr $0 HKCU \"Environment\" \"PATH\"\n"
    "  StrCmp $0 \"$INSTDIR\\bin\" 0 moxsm_user_path_kept\n"
    "  DeleteRegValue HKCU \"Environment\" \"PATH\"\n"
    "  moxsm_user_path_kept:")
  # The options page offers the bin folder on PATH (not chosen by default); the uninstaller takes
  # it off again. A silent install takes it from /PATH=user or /PATH=all on its command line.
  set(CPACK_NSIS_MODIFY_PATH ON)
  # A 64-bit installer for a 64-bit DLL: it runs where the DLL runs (Wine's wine64 included),
  # and writes the 64-bit registry view and Program Files.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include FileFunc.nsh")
  string(CONCAT CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS
    "\${GetParameters} $R0\n"
    "  ClearErrors\n"
    "  \${GetOptions} $R0 \"/PATH=\" $R1\n"
    "  IfErrors moxsm_path_done\n"
    "  StrCmp $R1 \"all\" moxsm_path_all\n"
    "  StrCmp $R1 \"user\" moxsm_path_user moxsm_path_done\n"
    "  moxsm_path_all:\n"
    "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 3\" \"State\" \"1\"\n"
    "  Goto moxsm_path_chosen\n"
    "  moxsm_path_user:\n"
    "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 4\" \"State\" \"1\"\n"
    "  moxsm_path_chosen:\n"
    "  !insertmacro MUI_INSTALLOPTIONS_WRITE \"NSIS.InstallOptions.ini\" \"Field 2\" \"State\" \"0\"\n"
    "  moxsm_path_done:")
else()
  set(CPACK_GENERATOR DEB)
  # One .deb per component, named and laid out by Debian's rules; the Debian revision comes from
  # the top line of packaging/debian/changelog, "moxsharedmemory (<version>-<revision>) ...".
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev python)  # a new component must be listed here
  if(MOXSM_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
    list(APPEND CPACK_COMPONENTS_ALL moxsig)
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _moxsm_deb_top LIMIT_COUNT 1)
  if(NOT _moxsm_deb_top MATCHES "^moxsharedmemory \\(([^)-]+)-([^)]+)\\)")
    message(FATAL_ERROR "packaging/debian/changelog: the top line is not \"moxsharedmemory (<version>-<revision>) ...\"")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(WARNING "packaging/debian/changelog's top entry is for ${CMAKE_MATCH_1}, the project is "
      "${PROJECT_VERSION}: add an entry for it")
  endif()
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
  set(CPACK_DEBIAN_PACKAGE_SOURCE moxsharedmemory)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)  # CPACK_COMPONENT_<C>_DEPENDS: "(= version)"
  set(CPACK_STRIP_FILES ON)
  set(_deb ${PROJECT_SOURCE_DIR}/packaging/debian)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmoxsharedmemory1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "shared memory signals between processes (library)
Cooperating processes on one computer exchange 320 on/off signals and a block
of application data through named shared memory regions.

This package holds the shared library.")
  # shlibs: programs built against this library depend on this version or a later one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_deb}/libmoxsharedmemory1/triggers)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmoxsharedmemory-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_DEBIAN_DEV_DESCRIPTION "shared memory signals between processes (development files)
Cooperating processes on one computer exchange 320 on/off signals and a block
of application data through named shared memory regions.

This package holds the headers (the classes, the C interface and the
header-only C++ layer over it), the CMake package (find_package) and the
pkg-config file.")

  set(CPACK_DEBIAN_MOXSIG_PACKAGE_NAME moxsig)
  set(CPACK_DEBIAN_MOXSIG_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_MOXSIG_DEPENDS runtime)
  # Creates the user of moxsig's service units (cmake/MoxServices.cmake).
  set(CPACK_DEBIAN_MOXSIG_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/systemd/postinst)
  set(CPACK_DEBIAN_MOXSIG_DESCRIPTION "shared memory signals between processes (command-line tool)
Cooperating processes on one computer exchange 320 on/off signals and a block
of application data through named shared memory regions.

moxsig lists, shows, watches and sets the signals of the regions, and can
bridge them to an MQTT broker or show them in a web browser.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-moxsharedmemory)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "shared memory signals between processes (Python 3)
Cooperating processes on one computer exchange 320 on/off signals and a block
of application data through named shared memory regions.

This package holds the Python 3 module moxsharedmemory, over the library's
C interface.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${_deb}/python3-moxsharedmemory/postinst ${_deb}/python3-moxsharedmemory/prerm)

  # The Depends lines of the binaries from what they link (dpkg-dev's dpkg-shlibdeps); moxsig's
  # own library is found in the build tree, and its dependency comes from the component's.
  find_program(MOXSM_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MOXSM_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  else()
    message(STATUS "dpkg-shlibdeps not found (dpkg-dev): the .debs made now lack their libraries in Depends")
  endif()
endif()

include(CPack)
