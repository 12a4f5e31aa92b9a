# Warnings on for the library's own targets; never errors, so users' builds never break on a
# newer compiler's new warning. MOXSM_WERROR turns them into errors for our own CI.
option(MOXSM_WERROR "Treat warnings as errors (development builds)" OFF)
function(moxsm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(MOXSM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
