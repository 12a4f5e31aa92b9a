# The Linux side of the build, included by the top-level CMakeLists.txt on every target but
# Windows: our own layer of the Windows API names that the core is written against, and how the
# shared library is linked.

list(APPEND MOXSM_PLATFORM_SOURCES
  platform/posix/sys.cpp
  platform/posix/threadpool_queue.cpp
  platform/posix/threadpool_timers.cpp
  platform/posix/threadpool_threads.cpp
  platform/posix/named_object.cpp
  platform/posix/file_mapping.cpp
  platform/posix/named_lock.cpp
  platform/posix/remote_barrier.cpp
  platform/posix/wake_event.cpp
  platform/posix/inspect.cpp
  platform/posix/threads.cpp
  platform/posix/module_hooks.cpp
  # What the layer's errno values mean to the C interface's callers.
  platform/posix/failure.cpp)

# The part of the layer that the inspection of named objects (moxsm_inspect) is made of.
set(MOXSM_INSPECT_SOURCES
  platform/posix/inspect.cpp
  platform/posix/named_object.cpp
  platform/posix/sys.cpp
  platform/common/fault.cpp)

set(MOXSM_PLATFORM_DEFINITIONS)
set(MOXSM_PLATFORM_LIBRARIES rt)

# moxsm_platform_shared_library(<target>): the .so leaves nothing undefined and exports only what
# cmake/exports.map names.
function(moxsm_platform_shared_library target)
  target_link_options(${target} PRIVATE "LINKER:--no-undefined"
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
endfunction()
