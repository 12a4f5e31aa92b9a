# The Windows build's own libraries, from the prefix that scripts/mingw-deps.sh prints:
#   cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMOXSM_MINGW_DEPS=<prefix>
# defines, for the cross build, the imported targets
#   moxsm::openssl            libssl.a + libcrypto.a and the Windows libraries they call
#   moxsm::mosquitto_static   libmosquitto with TLS, static (LIBMOSQUITTO_STATIC), on moxsm::openssl
#   moxsm::httplib            cpp-httplib's header-only httplib.h (no TLS, zlib or brotli)
# and MOXSM_MINGW_DEPS_FOUND. All are static: a program linked with them needs only system DLLs.
set(MOXSM_MINGW_DEPS "" CACHE PATH
  "Prefix of the mingw-w64 builds of OpenSSL, libmosquitto and cpp-httplib (scripts/mingw-deps.sh)")
set(MOXSM_MINGW_DEPS_FOUND FALSE)
if(NOT WIN32 OR NOT MOXSM_MINGW_DEPS)
  return()
endif()

set(_deps ${MOXSM_MINGW_DEPS})
foreach(file openssl/lib/libssl.a openssl/lib/libcrypto.a openssl/include/openssl/ssl.h
             mosquitto/lib/libmosquitto_static.a mosquitto/include/mosquitto.h httplib/include/httplib.h)
  if(NOT EXISTS ${_deps}/${file})
    message(FATAL_ERROR "MOXSM_MINGW_DEPS=${_deps} has no ${file}: run scripts/mingw-deps.sh")
  endif()
endforeach()

if(NOT TARGET moxsm::openssl)
  add_library(moxsm::crypto STATIC IMPORTED)
  set_target_properties(moxsm::crypto PROPERTIES
    IMPORTED_LOCATION ${_deps}/openssl/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/openssl/include
    # What libcrypto calls of Windows: sockets (BIO), the system's store and random source.
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;bcrypt")
  add_library(moxsm::openssl STATIC IMPORTED)
  set_target_properties(moxsm::openssl PROPERTIES
    IMPORTED_LOCATION ${_deps}/openssl/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/openssl/include
    INTERFACE_LINK_LIBRARIES moxsm::crypto)

  add_library(moxsm::mosquitto_static STATIC IMPORTED)
  set_target_properties(moxsm::mosquitto_static PROPERTIES
    IMPORTED_LOCATION ${_deps}/mosquitto/lib/libmosquitto_static.a
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/mosquitto/include
    INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
    INTERFACE_LINK_LIBRARIES "moxsm::openssl;ws2_32")

  add_library(moxsm::httplib INTERFACE IMPORTED)
  set_target_properties(moxsm::httplib PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/httplib/include
    INTERFACE_LINK_LIBRARIES ws2_32)
endif()
set(MOXSM_MINGW_DEPS_FOUND TRUE)
file(READ ${_deps}/versions.txt _versions)
string(REPLACE "\n" " " _versions "${_versions}")
message(STATUS "Windows libraries from ${_deps}: ${_versions}")
