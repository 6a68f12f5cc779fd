// The connection's side of optimizer capture (optimizer/optimizer_capture.h): its capture
// session, its options (the capture switch is turned off at the capture statement limit for
// the rest of the session, as a temporary setting), its user and slot.
//
// Thread-safety: read and written by the connection's serving task only.
#pragma once

void srv_install_optimizer_capture_services();
