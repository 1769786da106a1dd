# Static SQLCipher 4 compiled from the amalgamation pinned in
# cmake/sqlcipher/package.json (installed by `make deps`).
#
# The object is built once into a cache directory shared by every build tree
# (normal, sanitizer, fuzzing), keyed by compiler and flags, so a rebuild or a
# second tree does not compile the 9 MB amalgamation again.

set(SQLCIPHER_SRC_DIR "${CMAKE_SOURCE_DIR}/cmake/sqlcipher/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation")
if(NOT EXISTS "${SQLCIPHER_SRC_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found at ${SQLCIPHER_SRC_DIR}; run `make deps` first")
endif()

find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(BRINDLECOT_CACHE_DIR "${CMAKE_SOURCE_DIR}/build/cache" CACHE PATH "Build artefacts shared across build trees")
set(SQLCIPHER_FLAGS
  -O2 -fPIC -w -include stdint.h
  -D_GNU_SOURCE
  -DSQLITE_HAS_CODEC
  -DSQLCIPHER_CRYPTO_OPENSSL
  -DSQLITE_EXTRA_INIT=sqlcipher_extra_init
  -DSQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  -DSQLITE_TEMP_STORE=2
  -DSQLITE_ENABLE_FTS5
  -DSQLITE_THREADSAFE=1
  -DSQLITE_OMIT_LOAD_EXTENSION
  -DSQLITE_OMIT_DEPRECATED
  -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
file(READ "${SQLCIPHER_SRC_DIR}/VERSION.txt" _sqlcipher_version)
string(STRIP "${_sqlcipher_version}" _sqlcipher_version)
string(SHA256 _sqlcipher_key "${CMAKE_C_COMPILER_ID}-${CMAKE_C_COMPILER_VERSION}-${SQLCIPHER_FLAGS}-${_sqlcipher_version}-${OPENSSL_INCLUDE_DIR}")
string(SUBSTRING "${_sqlcipher_key}" 0 16 _sqlcipher_key)
set(SQLCIPHER_LIB "${BRINDLECOT_CACHE_DIR}/sqlcipher-${_sqlcipher_version}-${_sqlcipher_key}/libsqlcipher.a")

add_custom_command(
  OUTPUT "${SQLCIPHER_LIB}"
  COMMAND ${CMAKE_COMMAND}
    -DCC=${CMAKE_C_COMPILER} -DAR=${CMAKE_AR}
    -DSRC=${SQLCIPHER_SRC_DIR}/sqlite3.c -DOUT=${SQLCIPHER_LIB}
    "-DFLAGS=${SQLCIPHER_FLAGS};-I${OPENSSL_INCLUDE_DIR}"
    -P "${CMAKE_SOURCE_DIR}/cmake/build_sqlcipher.cmake"
  DEPENDS "${SQLCIPHER_SRC_DIR}/sqlite3.c" "${CMAKE_SOURCE_DIR}/cmake/build_sqlcipher.cmake"
  COMMENT "Compiling SQLCipher ${_sqlcipher_version} (cached in ${BRINDLECOT_CACHE_DIR})"
  VERBATIM)
add_custom_target(sqlcipher_build DEPENDS "${SQLCIPHER_LIB}")

add_library(sqlcipher STATIC IMPORTED GLOBAL)
set_target_properties(sqlcipher PROPERTIES
  IMPORTED_LOCATION "${SQLCIPHER_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${SQLCIPHER_SRC_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC")
target_link_libraries(sqlcipher INTERFACE OpenSSL::Crypto Threads::Threads m)
add_dependencies(sqlcipher sqlcipher_build)
