# Chooses the client library: an installed TDengine client when one is found
# (or when QUORVEL_CLIENT is SYSTEM), else the project's stand-in. Either way
# the target Quorvel::Client provides <taos.h> and libtaos.

set(QUORVEL_USES_STANDIN OFF)
if(NOT QUORVEL_CLIENT STREQUAL "STANDIN")
  find_path(TAOS_INCLUDE_DIR taos.h PATHS /usr/local/taos/include)
  find_library(TAOS_LIBRARY taos PATHS /usr/local/taos/driver)
endif()

if(QUORVEL_CLIENT STREQUAL "SYSTEM" AND (NOT TAOS_INCLUDE_DIR OR NOT TAOS_LIBRARY))
  message(FATAL_ERROR "QUORVEL_CLIENT=SYSTEM, but no installed TDengine client was found: "
                      "taos.h at '${TAOS_INCLUDE_DIR}', libtaos at '${TAOS_LIBRARY}'. "
                      "Install the client package, set TAOS_INCLUDE_DIR and TAOS_LIBRARY, or use QUORVEL_CLIENT=STANDIN.")
endif()

if(NOT QUORVEL_CLIENT STREQUAL "STANDIN" AND TAOS_INCLUDE_DIR AND TAOS_LIBRARY)
  add_library(Quorvel::Client UNKNOWN IMPORTED)
  set_target_properties(Quorvel::Client PROPERTIES
    IMPORTED_LOCATION "${TAOS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAOS_INCLUDE_DIR}")
  set(QUORVEL_CLIENT_FOUND_AS "system (${TAOS_LIBRARY})")
else()
  set(QUORVEL_USES_STANDIN ON)
  add_subdirectory(${PROJECT_SOURCE_DIR}/standin ${PROJECT_BINARY_DIR}/standin)
  add_library(Quorvel::Client ALIAS taos)
  set(QUORVEL_CLIENT_FOUND_AS "stand-in")
endif()
