# The Windows side of the build, included by the top-level CMakeLists.txt when targeting Windows:
# the platform sources (the real Win32 API does the rest), the resources, and how the DLL is
# linked so that it imports only the system's DLLs.
enable_language(RC)

set(MOXSM_PLATFORM_SOURCES platform/win/named_lock.cpp platform/win/inspect.cpp platform/win/names.cpp
  platform/win/this_module.cpp platform/win/wake_event.cpp)

# Programs and the DLL side by side, so that the loader finds the DLL next to what uses it.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

# moxsm_win_dll(<target>): names the DLL MoxSharedMemory.dll (import library
# libMoxSharedMemory.dll.a), adds the version resource and the manifest, and links the compiler's
# runtime (libgcc, libstdc++, winpthread) statically.
function(moxsm_win_dll target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.rc)
  target_include_directories(${target} PRIVATE ${MOXSM_GENERATED_DIR})  # moxsm_version.h
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.rc APPEND PROPERTY
    OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.manifest
    ${MOXSM_GENERATED_DIR}/moxsm_version.h)
  target_compile_definitions(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:RC>,$<CONFIG:Debug>>:MOXSM_DEBUG_BUILD>)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  moxsm_win_msvc_import_lib(${target})
endfunction()

# What the Win32 error codes mean to the C interface's callers.
list(APPEND MOXSM_PLATFORM_SOURCES platform/win/failure.cpp)

# moxsm_win_msvc_import_lib(<target>): MoxSharedMemory.lib, the import library of the C interface
# in the MSVC format, for programs built with Visual Studio or clang-cl, made with llvm-dlltool
# from MoxSharedMemoryC.def beside the mingw one. The .def is not given to the mingw link: the DLL
# exports the classes whole through their dllexport, and the C functions leave it undecorated
# anyway (x64 has one calling convention). Without llvm-dlltool the .lib is left out.
find_program(MOXSM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
set(MOXSM_MSVC_IMPORT_LIB "" CACHE INTERNAL "")
include(GNUInstallDirs)
function(moxsm_win_msvc_import_lib target)
  if(NOT MOXSM_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: no MSVC-format MoxSharedMemory.lib (Debian: llvm)")
    return()
  endif()
  set(def ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemoryC.def)
  set(lib ${PROJECT_BINARY_DIR}/MoxSharedMemory.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${MOXSM_LLVM_DLLTOOL} -m i386:x86-64 -d ${def} -l ${lib}
    DEPENDS ${def} COMMENT "MSVC-format import library MoxSharedMemory.lib" VERBATIM)
  add_custom_target(${target}_msvc_lib ALL DEPENDS ${lib})
  set(MOXSM_MSVC_IMPORT_LIB ${lib} CACHE INTERNAL "")
  install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
