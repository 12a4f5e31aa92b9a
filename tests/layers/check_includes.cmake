# Fails when an include points the wrong way or is spelled in another style, in the tree at ROOT
# (cmake -DROOT=<dir> -P check_includes.cmake). The layers, from the top down: programs and tests,
# the C interface, the core (module/, threadpool/, signalmemory/), the platform layer (platform/),
# and the public headers (include/) that every one of them may use.
# - The platform layer includes only its own headers and the public headers that know nothing of
#   the classes or the C interface (MoxSharedMemoryTypes.h, MoxSharedMemoryResult.h), and names
#   none of the core's classes.
# - The public headers include only each other, by bare name: they work from an installed include
#   directory alone.
# - The library includes no test or tool header, and only the C interface's own source includes
#   the C interface's headers.
# - The benchmarks include no test header.
# - One include root and one path style everywhere: internal headers from the repository's root
#   ("platform/posix/sys.h"), public headers by bare name ("MoxSharedMemory.h"), the generated
#   moxsm_version.h bare; anything else is some other project's header.
# EXEMPT names files or folders (relative to ROOT, separated by commas) that the style and bench
# rules leave alone for now; an exemption that nothing needs any longer fails too, so that it is
# removed.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> [-DEXEMPT=<paths>] -P check_includes.cmake")
endif()

string(REPLACE "," ";" EXEMPT "${EXEMPT}")
set(public_for_platform MoxSharedMemoryTypes.h MoxSharedMemoryResult.h)
set(c_interface_headers MoxSharedMemoryC.h MoxSharedMemoryPortable.h)
set(c_interface_source signalmemory/MoxSharedMemoryC.cpp)
set(core_names "CSMemoryInterface|ISMemoryInterface2Parent|CSThreadControl|CSTimerThread|CSWorkThread|moxsm_region|MOXSM_MEMORY_TYPE_")

function(fault file text)
  set_property(GLOBAL APPEND PROPERTY moxsm_include_faults "${file}: ${text}")
endfunction()

# The exemption that covers a file, if any.
function(exemption_of out file)
  set(${out} "" PARENT_SCOPE)
  foreach(e IN LISTS EXEMPT)
    if(file STREQUAL e OR file MATCHES "^${e}/")
      set(${out} "${e}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
function(exempted file)
  exemption_of(e "${file}")
  if(e)
    set_property(GLOBAL APPEND PROPERTY moxsm_used_exemptions "${e}")
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT} LIST_DIRECTORIES false
  ${ROOT}/include/* ${ROOT}/platform/* ${ROOT}/module/* ${ROOT}/threadpool/*
  ${ROOT}/signalmemory/* ${ROOT}/bench/* ${ROOT}/tests/* ${ROOT}/tools/* ${ROOT}/testbed/* ${ROOT}/fuzz/*
  ${ROOT}/examples/*)
list(FILTER sources INCLUDE REGEX "\\.(h|hpp|c|cc|cpp|inc|rc)$")
if(NOT sources)
  message(FATAL_ERROR "no sources under ${ROOT}")
endif()

foreach(file IN LISTS sources)
  get_filename_component(dir ${file} DIRECTORY)
  string(REGEX MATCH "^[^/]+" top "${file}")
  exemption_of(exempt "${file}")
  # The file's lines as a list; a semicolon, CMake's list separator, is kept as another mark.
  file(READ ${ROOT}/${file} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" all_lines "${text}")
  set(lines ${all_lines})
  list(FILTER lines INCLUDE REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1;\\2" parts "${line}")
    list(GET parts 0 quote)
    list(GET parts 1 name)
    # What the name is: a header of ours spelled from the root, a public header, the generated
    # version header, a file of ours in another spelling, or some other project's.
    if(name MATCHES "/" AND NOT name MATCHES "^include/" AND EXISTS ${ROOT}/${name})
      set(kind internal)
    elseif(NOT name MATCHES "/" AND EXISTS ${ROOT}/include/${name})
      set(kind public)
    elseif(name STREQUAL "moxsm_version.h")
      set(kind version)
    elseif(EXISTS ${ROOT}/${dir}/${name} OR EXISTS ${ROOT}/${name} OR EXISTS ${ROOT}/include/${name}
           OR EXISTS ${ROOT}/tests/${name} OR EXISTS ${ROOT}/platform/${name} OR EXISTS ${ROOT}/tools/${name})
      set(kind misspelled)
    else()
      set(kind foreign)
    endif()

    # One path style.
    if(kind STREQUAL "misspelled" OR (kind STREQUAL "internal" AND quote STREQUAL "<"))
      if(exempt)
        exempted(${file})
      else()
        fault(${file} "${line}: spell internal headers from the repository's root, in quotes, and public ones by bare name")
      endif()
    endif()

    if(top STREQUAL "platform")
      if(kind STREQUAL "internal" AND NOT name MATCHES "^platform/")
        fault(${file} "${line}: the platform layer includes a header of a layer above it")
      elseif(kind STREQUAL "public" AND NOT name IN_LIST public_for_platform)
        fault(${file} "${line}: the platform layer includes a public header of the classes or the C interface")
      endif()
    elseif(top STREQUAL "include")
      if(NOT kind STREQUAL "public" AND NOT kind STREQUAL "foreign")
        fault(${file} "${line}: a public header includes a file that is not a public header")
      endif()
    endif()
    if(top MATCHES "^(platform|module|threadpool|signalmemory)$")
      if(name MATCHES "^(tests|tools|bench|testbed)/")
        fault(${file} "${line}: the library includes a header of the tests or the tools")
      elseif(kind STREQUAL "public" AND name IN_LIST c_interface_headers AND NOT file STREQUAL c_interface_source)
        fault(${file} "${line}: the library includes the C interface, which is built on it")
      endif()
    endif()
    if(top STREQUAL "bench" AND (name MATCHES "^tests/" OR EXISTS ${ROOT}/tests/${name}))
      if(exempt)
        exempted(${file})
      else()
        fault(${file} "${line}: a benchmark includes a test header")
      endif()
    endif()
  endforeach()

  # The platform layer does not name the core's classes either, outside comments.
  if(top STREQUAL "platform")
    set(named ${all_lines})
    list(FILTER named INCLUDE REGEX "${core_names}")
    foreach(line IN LISTS named)
      string(REGEX REPLACE "//.*$" "" code "${line}")
      string(STRIP "${code}" code)
      if(code MATCHES "^(\\*|/\\*)")
        continue()
      endif()
      if(code MATCHES "${core_names}")
        string(STRIP "${line}" line)
        fault(${file} "${line}: the platform layer names the core")
      endif()
    endforeach()
  endif()
endforeach()

get_property(used GLOBAL PROPERTY moxsm_used_exemptions)
foreach(e IN LISTS EXEMPT)
  if(NOT e IN_LIST used)
    fault(${e} "exempted, but nothing there needs it any longer: remove it from the exemptions")
  endif()
endforeach()

get_property(faults GLOBAL PROPERTY moxsm_include_faults)
if(faults)
  list(JOIN faults "\n" text)
  string(REPLACE "<semicolon>" ";" text "${text}")
  message("${text}")
  list(LENGTH faults n)
  message(FATAL_ERROR "${n} wrong-way or misspelled includes (above)")
endif()
list(LENGTH sources n)
message(STATUS "${n} files: every include points down and is spelled from the one root")
