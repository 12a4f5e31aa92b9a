# The Windows side of the build, included by the top-level CMakeLists.txt when targeting Windows:
# the platform sources (the real Win32 API does the rest), the resources, and how the DLL is
# linked so that it imports only the system's DLLs.
enable_language(RC)

set(MOXSM_PLATFORM_SOURCES platform/win/named_lock.cpp platform/win/wake_event.cpp)

# Programs and the DLL side by side, so that the loader finds the DLL next to what uses it.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

# moxsm_win_dll(<target>): names the DLL MoxSharedMemory.dll (import library
# libMoxSharedMemory.dll.a), adds the version resource and the manifest, and links the compiler's
# runtime (libgcc, libstdc++, winpthread) statically.
function(moxsm_win_dll target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.rc)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.rc APPEND PROPERTY
    OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/platform/win/MoxSharedMemory.manifest)
  target_compile_definitions(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:RC>,$<CONFIG:Debug>>:MOXSM_DEBUG_BUILD>)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()
