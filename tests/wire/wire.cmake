# The server from outside, besides the bad-packet test (included by tests/CMakeLists.txt
# inside its wire block, after sqllogic.cmake, whose DB-Library search it uses).
# The client of scripts/server-crash.sh: load through the client library, check over TDS.
if(ROWAN_SQLLOGIC_SYBDB AND EXISTS /usr/include/sybdb.h)
  add_executable(rowan-crash-client ${CMAKE_CURRENT_SOURCE_DIR}/wire/crash_client.cpp)
  target_include_directories(rowan-crash-client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-crash-client PRIVATE rowan_flags rowan_client Threads::Threads ${ROWAN_SQLLOGIC_SYBDB})
endif()
# Five crash rounds (scripts/server-crash.sh): SIGKILL of the real server under load, then
# recovery and the ledger's checks (about 10 to 20 s in all). The release tree only: the
# recovery paths run under the sanitizers in test_catalog_life's crash cases.
if(TARGET rowan-crash-client AND TARGET rowan-server AND NOT ROWAN_SANITIZE)
  add_test(NAME server_crash COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/server-crash.sh 5)
  set_tests_properties(server_crash PROPERTIES LABELS wire TIMEOUT 300
                       ENVIRONMENT "ROWAN_BUILD_DIR=${CMAKE_BINARY_DIR};ROWAN_NO_BUILD=1")
endif()
# The README's first command, run as a new user runs it (the binaries of this tree).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME start_server_script
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/wire/start_server_test.py --build ${CMAKE_BINARY_DIR})
  set_tests_properties(start_server_script PROPERTIES LABELS wire)
  # Decimal results (precision, scale, value) read with rowan-sql against Python's decimal.
  add_test(NAME decimal_arithmetic
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/wire/decimal_arithmetic_test.py --build ${CMAKE_BINARY_DIR})
  set_tests_properties(decimal_arithmetic PROPERTIES LABELS wire)
endif()
# Host parameters of prepared statements over the native protocol, against SQLite.
if(SQLite3_FOUND)
  add_executable(rowan-params-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/params_wire.cpp)
  target_include_directories(rowan-params-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-params-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3)
  find_library(ROWAN_PARAMS_CT ct)
  if(ROWAN_PARAMS_CT AND EXISTS /usr/include/ctpublic.h)
    target_compile_definitions(rowan-params-wire PRIVATE ROWAN_PARAMS_WIRE_CTLIB)
    target_link_libraries(rowan-params-wire PRIVATE ${ROWAN_PARAMS_CT})
  endif()
  add_dependencies(rowan-params-wire rowan-server)
  add_test(NAME params_wire COMMAND rowan-params-wire --server $<TARGET_FILE:rowan-server>)
  set_tests_properties(params_wire PROPERTIES LABELS wire)
endif()
# Cursors over the native protocol (describe, open, scrolling and block fetch), against SQLite.
if(SQLite3_FOUND)
  add_executable(rowan-cursor-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/cursor_wire.cpp)
  target_include_directories(rowan-cursor-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-cursor-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3)
  add_dependencies(rowan-cursor-wire rowan-server)
  add_test(NAME cursor_wire COMMAND rowan-cursor-wire --server $<TARGET_FILE:rowan-server>)
  set_tests_properties(cursor_wire PROPERTIES LABELS wire)
endif()
# One prepared INSERT executed with several rows of parameter values, against SQLite.
if(SQLite3_FOUND)
  add_executable(rowan-insert-rows-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/insert_rows_wire.cpp)
  target_include_directories(rowan-insert-rows-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-insert-rows-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3)
  add_dependencies(rowan-insert-rows-wire rowan-server)
  add_test(NAME insert_rows_wire COMMAND rowan-insert-rows-wire --server $<TARGET_FILE:rowan-server>)
  set_tests_properties(insert_rows_wire PROPERTIES LABELS wire)
endif()
# Definitions, data changes and TRUNCATE killed with SIGKILL (fixed cases, then random rounds
# killed mid-request): every table and index recovers an acknowledged state.
add_executable(rowan-definition-crash-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/definition_crash_wire.cpp)
target_include_directories(rowan-definition-crash-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rowan-definition-crash-wire PRIVATE rowan_flags rowan_client Threads::Threads)
add_dependencies(rowan-definition-crash-wire rowan-server)
add_test(NAME definition_crash_wire COMMAND rowan-definition-crash-wire --server $<TARGET_FILE:rowan-server>)
set_tests_properties(definition_crash_wire PROPERTIES LABELS wire)
# Prepared searched UPDATE and DELETE keep their plans between executions, against SQLite.
if(SQLite3_FOUND)
  add_executable(rowan-kept-change-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/kept_change_wire.cpp)
  target_include_directories(rowan-kept-change-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-kept-change-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3)
  add_dependencies(rowan-kept-change-wire rowan-server)
  add_test(NAME kept_change_wire COMMAND rowan-kept-change-wire --server $<TARGET_FILE:rowan-server>)
  set_tests_properties(kept_change_wire PROPERTIES LABELS wire)
endif()
# CREATE INDEX over far more keys than the build may sort in memory, on a 2 MB cache,
# against SQLite's ORDER BY.
if(SQLite3_FOUND)
  add_executable(rowan-index-build-wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/index_build_wire.cpp)
  target_include_directories(rowan-index-build-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-index-build-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3)
  add_dependencies(rowan-index-build-wire rowan-server)
  add_test(NAME index_build_wire COMMAND rowan-index-build-wire --server $<TARGET_FILE:rowan-server>)
  set_tests_properties(index_build_wire PROPERTIES LABELS wire TIMEOUT 600)
endif()
