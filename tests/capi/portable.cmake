# Linux: the client example of the README, unchanged, built by clang++ against the header-only
# layer (tests/capi/portable/ stands in for the class header) and linked with the shared library;
# a check that it uses the library's C functions only; and its run, from capi_test.
find_program(MOXSM_CLANGXX NAMES clang++ clang++-14 clang++-15 clang++-16)
if(NOT MOXSM_CLANGXX)
  message(WARNING "clang++ not found: the header-only layer is not built by another compiler")
  return()
endif()
set(portable_example ${CMAKE_CURRENT_BINARY_DIR}/portable_client_example)
add_custom_command(OUTPUT ${portable_example}
  COMMAND ${MOXSM_CLANGXX} -std=c++17 -O1 -Wall -Wextra -Werror -pthread
          -I${CMAKE_CURRENT_SOURCE_DIR}/portable -I${PROJECT_SOURCE_DIR}/include
          ${PROJECT_SOURCE_DIR}/examples/client_example.cpp -o ${portable_example}
          $<TARGET_FILE:MoxSharedMemory> -Wl,-rpath,$<TARGET_FILE_DIR:MoxSharedMemory>
  DEPENDS ${PROJECT_SOURCE_DIR}/examples/client_example.cpp
          ${PROJECT_SOURCE_DIR}/include/MoxSharedMemoryPortable.h
          ${PROJECT_SOURCE_DIR}/include/MoxSharedMemoryC.h MoxSharedMemory
  COMMENT "client example against the header-only layer (clang++)" VERBATIM)
add_custom_target(capi_portable_example ALL DEPENDS ${portable_example})
add_dependencies(capi_test capi_portable_example)
target_compile_definitions(capi_test PRIVATE MOXSM_PORTABLE_EXAMPLE="${portable_example}")

add_test(NAME capi.portable_example_uses_only_c_symbols
  COMMAND ${CMAKE_COMMAND} -DEXE=${portable_example}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_c_only.cmake)
