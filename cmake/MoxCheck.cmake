# What the check scripts that the tests run with `cmake -P` share: run a tool and keep its output,
# require names in that output, and the C interface's functions as its header declares them.
include_guard(GLOBAL)

# The C interface's header, from which the lists of its functions are read, so that no check
# keeps a list of its own that could fall behind.
set(MOXSM_C_HEADER ${CMAKE_CURRENT_LIST_DIR}/../include/MoxSharedMemoryC.h)

# moxsm_check_run(<out-var> COMMAND <tool> <args>...): the tool's standard output in <out-var>;
# the check fails, with the tool's messages, when the tool does.
function(moxsm_check_run out)
  execute_process(${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(SUBLIST ARGN 1 -1 command)
    list(JOIN command " " command)
    message(FATAL_ERROR "${command} failed (${rc}):\n${text}${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# moxsm_check_contains(<text> <before> <after> <message> <items>...): fails with
# "<message> <item>" unless <text> holds <before><item><after> for every item, as written (no
# pattern).
function(moxsm_check_contains text before after what)
  foreach(item ${ARGN})
    string(FIND "${text}" "${before}${item}${after}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} ${item}")
    endif()
  endforeach()
endfunction()

# moxsm_c_functions(<out-var> [<header>]): the names of the functions that the header (the C
# interface's by default) declares with MOXSM_C_API, in the header's order.
function(moxsm_c_functions out)
  set(header ${MOXSM_C_HEADER})
  if(ARGC GREATER 1)
    set(header ${ARGV1})
  endif()
  file(READ ${header} text)
  string(REGEX MATCHALL "MOXSM_C_API[^(]*[ *](moxsm_[a-z_]+)\\(" decls "${text}")
  set(names)
  foreach(d ${decls})
    string(REGEX REPLACE ".*[ *](moxsm_[a-z_]+)\\($" "\\1" name "${d}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no MOXSM_C_API declarations found in ${header}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
