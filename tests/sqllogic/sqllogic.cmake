# The SQL logic suite over the wire (included by tests/CMakeLists.txt inside its wire block).
find_package(SQLite3)
find_package(OpenSSL COMPONENTS Crypto)
find_library(ROWAN_SQLLOGIC_SYBDB sybdb)
if(SQLite3_FOUND AND OpenSSL_FOUND AND ROWAN_SQLLOGIC_SYBDB AND EXISTS /usr/include/sybdb.h)
  add_executable(rowan-sqllogic-wire ${CMAKE_CURRENT_LIST_DIR}/sqllogic_wire.cpp)
  target_include_directories(rowan-sqllogic-wire PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-sqllogic-wire PRIVATE rowan_flags rowan_client SQLite::SQLite3 OpenSSL::Crypto ${ROWAN_SQLLOGIC_SYBDB})
  add_dependencies(rowan-sqllogic-wire rowan-server)
  # Files that run today, and files waiting for features not built yet (switched on by
  # moving them into the first list; README.md says what each waits for).
  set(_sqllogic_ready
      ${CMAKE_CURRENT_LIST_DIR}/errors.test
      ${CMAKE_CURRENT_LIST_DIR}/ddl.test
      ${CMAKE_CURRENT_LIST_DIR}/select_constants.test
      ${CMAKE_CURRENT_LIST_DIR}/dml.test
      ${CMAKE_CURRENT_LIST_DIR}/queries.test
      ${CMAKE_CURRENT_LIST_DIR}/transactions.test
      ${CMAKE_CURRENT_LIST_DIR}/joins.test
      ${CMAKE_CURRENT_LIST_DIR}/outer_joins.test
      ${CMAKE_CURRENT_LIST_DIR}/subqueries.test
      ${CMAKE_CURRENT_LIST_DIR}/aggregates.test
      ${CMAKE_CURRENT_LIST_DIR}/functions.test
      ${CMAKE_CURRENT_LIST_DIR}/select_functions.test
      ${CMAKE_CURRENT_LIST_DIR}/params_values.test
      ${CMAKE_CURRENT_LIST_DIR}/subqueries_dml_grouped.test
      ${CMAKE_CURRENT_LIST_DIR}/result_errors.test
      ${CMAKE_CURRENT_LIST_DIR}/sorting.test
      ${CMAKE_CURRENT_LIST_DIR}/checks.test
      ${CMAKE_CURRENT_LIST_DIR}/query_fixes.test
      ${CMAKE_CURRENT_LIST_DIR}/temp_exists.test
      ${CMAKE_CURRENT_LIST_DIR}/temp_rollback.test
      ${CMAKE_CURRENT_LIST_DIR}/global_temp.test
      ${CMAKE_CURRENT_LIST_DIR}/explain.test
      ${CMAKE_CURRENT_LIST_DIR}/statement_texts.test
      ${CMAKE_CURRENT_LIST_DIR}/on_existing.test
      ${CMAKE_CURRENT_LIST_DIR}/drop_table.test
      ${CMAKE_CURRENT_LIST_DIR}/like_ranges.test
      ${CMAKE_CURRENT_LIST_DIR}/dml_waiting.test
      ${CMAKE_CURRENT_LIST_DIR}/queries_waiting.test)
  set(_sqllogic_waiting
      ${CMAKE_CURRENT_LIST_DIR}/ddl_waiting.test)
  add_test(NAME sqllogic_wire
           COMMAND rowan-sqllogic-wire --server $<TARGET_FILE:rowan-server> ${_sqllogic_ready})
  set_tests_properties(sqllogic_wire PROPERTIES LABELS wire)
  add_test(NAME sqllogic_wire_waiting
           COMMAND rowan-sqllogic-wire --server $<TARGET_FILE:rowan-server> ${_sqllogic_waiting})
  set_tests_properties(sqllogic_wire_waiting PROPERTIES LABELS wire DISABLED TRUE)
endif()
