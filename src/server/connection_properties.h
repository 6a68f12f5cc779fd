// The connection services the counters and connection properties read are declared where
// their lowest caller is, in runtime/connection_services.h (conn_*) and
// runtime/request_log_services.h (rlog_request_name); the connection module installs them.
//
// The answers of those services that read more than one field of the record are built
// here (connection_properties.cpp); ServerConnectionServices forwards to them. Each is
// called with the connection's slot locked (or by the connection's own task).
#pragma once

#include <cstddef>

#include "runtime/connection_services.h"
#include "runtime/request_log_services.h"

class Connection;
struct SessionStream;

// The protocol session of the connection's slot (the link the properties read through the
// communication layer); none for connections without a client.
SessionStream* conn_prop_session(const Connection* c);
// The text of the interned name that is the value of a text option of the connection's
// option set; empty when the option is unset or holds no name.
const char* conn_prop_option_name(const Connection* c, int option_number);
// The client channel's texts: 158 the name of the protocol the client speaks, 159 the
// client's character set while values are converted to and from it (else false), 161 the
// character set the client uses (empty when it chose none). False without a channel.
bool conn_prop_channel_text(const Connection* c, int property, char* buffer, size_t size);
// Whether a task is serving a request of the connection now (its slot's serving task).
bool conn_prop_request_running(const Connection* c);
