# cpp-httplib (Debian's libcpp-httplib-dev) as the target moxsig_httplib, for moxsig serve and its
# tests; MOXSIG_HTTPLIB_FOUND tells whether it is there. Debian builds its library with TLS, zlib
# and brotli support, and the header's classes change layout with them: whoever includes it
# must define the same (as cpp-httplib.pc says).
find_path(MOXSIG_HTTPLIB_INCLUDE httplib.h)
find_library(MOXSIG_HTTPLIB_LIBRARY cpp-httplib)
if(MOXSIG_HTTPLIB_INCLUDE AND MOXSIG_HTTPLIB_LIBRARY)
  set(MOXSIG_HTTPLIB_FOUND TRUE)
  if(NOT TARGET moxsig_httplib)
    add_library(moxsig_httplib INTERFACE)
    target_include_directories(moxsig_httplib SYSTEM INTERFACE ${MOXSIG_HTTPLIB_INCLUDE})
    target_compile_definitions(moxsig_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
      CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
    target_link_libraries(moxsig_httplib INTERFACE ${MOXSIG_HTTPLIB_LIBRARY})
  endif()
else()
  set(MOXSIG_HTTPLIB_FOUND FALSE)
endif()
