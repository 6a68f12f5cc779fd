# The server from outside, besides the bad-packet test (included by tests/CMakeLists.txt
# inside its wire block, after sqllogic.cmake, whose DB-Library search it uses).
# The client of scripts/server-crash.sh: load through the client library, check over TDS.
if(ROWAN_SQLLOGIC_SYBDB AND EXISTS /usr/include/sybdb.h)
  add_executable(rowan-crash-client ${CMAKE_CURRENT_SOURCE_DIR}/wire/crash_client.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/client/native_client.cpp)
  target_include_directories(rowan-crash-client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rowan-crash-client PRIVATE rowan_flags Threads::Threads ${ROWAN_SQLLOGIC_SYBDB})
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
endif()
