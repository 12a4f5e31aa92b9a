# Linux: the Python package's tests (pytest, Debian's python3-pytest), with the library of this
# build and the C++ holder program of the signal-memory tests as the other process; its type
# hints under mypy --strict (python3-mypy); and its installation with pip into a virtual
# environment (python3-venv, python3-setuptools, python3-wheel).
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
  ENVIRONMENT "MOXSM_LIBRARY=$<TARGET_FILE:MoxSharedMemory>;MOXSM_MEMORY_CHILD=$<TARGET_FILE:memory_child>;MOXSM_EXPECTED_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1"
  FIXTURES_REQUIRED moxsm_named_objects)
add_test(NAME capi.python_installed
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/python_installed.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/python_installed ${MOXSM_PYTHON3})
set_tests_properties(capi.python_installed PROPERTIES TIMEOUT 120
  FIXTURES_REQUIRED moxsm_named_objects)

execute_process(COMMAND ${MOXSM_PYTHON3} -c "import mypy" RESULT_VARIABLE no_mypy
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${MOXSM_PYTHON3} -c "import ensurepip, setuptools, wheel"
                RESULT_VARIABLE no_venv OUTPUT_QUIET ERROR_QUIET)
if(no_mypy OR no_venv)
  message(WARNING "mypy, venv, setuptools or wheel not found for python3: the package's type hints and pip installation are not tested (Debian: python3-mypy python3-venv python3-setuptools python3-wheel)")
  return()
endif()
add_test(NAME capi.python_mypy
  COMMAND ${MOXSM_PYTHON3} -m mypy --strict --cache-dir /dev/null ${PROJECT_SOURCE_DIR}/python/moxsharedmemory)
# Its version is the project's: the test above compares it with the library's, this one with the
# build's, so that a new project version without the package's fails here.
add_test(NAME capi.python_version
  COMMAND ${MOXSM_PYTHON3} -c "import ast,sys; t=ast.parse(open(sys.argv[1]).read()); v=[n.value.value for n in t.body if isinstance(n, ast.Assign) and n.targets[0].id == '__version__'][0]; sys.exit(0 if v == sys.argv[2] else 'python/moxsharedmemory/_version.py says %s, the project %s' % (v, sys.argv[2]))"
          ${PROJECT_SOURCE_DIR}/python/moxsharedmemory/_version.py ${PROJECT_VERSION})
add_test(NAME capi.python_venv
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/python_venv.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/python_venv ${MOXSM_PYTHON3} $<TARGET_FILE:MoxSharedMemory>)
set_tests_properties(capi.python_venv PROPERTIES TIMEOUT 300
  FIXTURES_REQUIRED moxsm_named_objects)
