# Linux: the Python package's tests (pytest, Debian's python3-pytest), with the library of this
# build and the C++ holder program of the signal-memory tests as the other process.
find_program(MOXSM_PYTHON3 NAMES python3 HINTS /usr/bin NO_CACHE)
if(MOXSM_PYTHON3)
  execute_process(COMMAND ${MOXSM_PYTHON3} -c "import pytest" RESULT_VARIABLE no_pytest
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT MOXSM_PYTHON3 OR no_pytest)
  message(WARNING "python3 with pytest not found: the Python package is not tested (Debian: python3-pytest)")
  return()
endif()
add_test(NAME capi.python
  COMMAND ${MOXSM_PYTHON3} -B -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
set_tests_properties(capi.python PROPERTIES TIMEOUT 180
  ENVIRONMENT "MOXSM_LIBRARY=$<TARGET_FILE:MoxSharedMemory>;MOXSM_MEMORY_CHILD=$<TARGET_FILE:memory_child>;PYTHONDONTWRITEBYTECODE=1"
  FIXTURES_REQUIRED moxsm_named_objects)
add_test(NAME capi.python_installed
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/python_installed.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/python_installed ${MOXSM_PYTHON3})
set_tests_properties(capi.python_installed PROPERTIES TIMEOUT 120
  FIXTURES_REQUIRED moxsm_named_objects)
