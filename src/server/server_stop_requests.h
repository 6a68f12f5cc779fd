// The stop requests and statements of a running server: request 8 and STOP ENGINE end the
// server through srv_request_stop; request 9 and STOP DATABASE stop one database by name
// while the others go on serving. srv_install_stop_requests gives the request dispatcher its
// handlers (req_set_stop_services) and the catalog its count of a database's client
// connections (db_set_life_hooks); the host calls it at start-up, after the dispatcher.
//
// A database stop, in order: the stop rule (470); the database by name (462 when none is
// running); the other client connections of that database (the caller's own is not one of
// them): an unforced stop with any answers 435, a forced one ends them and waits (at most
// SRV_STOP_DATABASE_WAIT_MS) until each has gone, then closes the database with its final
// checkpoint. The caller's own connection, when it used the stopped database, stays open
// and its later requests answer "database not available" (462). When the server was started
// to stop with its last database and none remains, the server's stop is announced, its
// links stop and the asking slot is remembered: the server closes when that slot's session
// ends (or at once when the stop came from no client).
//
// Thread-safety: the handlers run on the task serving the asking connection, outside any
// database's exclusive section.
#pragma once

#include <cstdint>

#include "server/startup_registry.h"

struct Connection;
struct Database;

// Installs the handlers of requests 8 and 9 and the connection-count hook.
void srv_install_stop_requests();
void srv_remove_stop_requests();

// STOP ENGINE [UNCONDITIONALLY] from `connection` (null: no client): 0 when the stop was
// asked for, else the error row (raised).
uint32_t srv_stop_engine_statement(Connection* connection, bool unconditional);
// STOP DATABASE name [UNCONDITIONALLY]: 473 when the database stopped, else the error row
// (raised). *server_stops is set when it was the server's last database and the server now
// stops with it.
uint32_t srv_stop_database_named(Connection* connection, const char* name, bool unconditional, bool* server_stops);
// The statement's form: the server's stop, when announced, is asked for at once when the
// caller has no slot.
uint32_t srv_stop_database_statement(Connection* connection, const char* name, bool unconditional);
// A client connection of `database` has ended (its slot no longer holds it): a database
// started to stop with its last connection (-ga) stops when no client connection is left;
// when that was the server's last database the server stops too. Nothing while the server
// is stopping. The caller still holds its reference on the database.
void db_stop_when_idle(Database* database);
// Client (non-internal, not disconnecting) connections of the database other than `own`.
uint32_t srv_database_client_count(const Database* database, const Connection* own);
