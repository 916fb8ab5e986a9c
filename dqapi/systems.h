// Systems: which store a system name stands for, read from the settings
// (DQAPI_HOME, DQAPI_SYSTEMS and the systems file).
//
// The empty name is the default store, $DQAPI_HOME/local.db, unless the
// systems file has a "default URI" line. DQAPI_HOME defaults to
// $XDG_DATA_HOME/dqapi, then ~/.local/share/dqapi. The systems file is
// $DQAPI_SYSTEMS, else $DQAPI_HOME/systems (which may be missing: then only
// the default system exists). Each line is "NAME URI"; "#" at the start of a
// word starts a comment; names are compared exactly, at most 8 characters.
// URIs: sqlite:/path/file.db (a relative path is taken from DQAPI_HOME),
// postgresql://... and postgres://... (libpq's form). A server's URI may be
// followed by pool=session or pool=transaction (it reaches a connection
// pooler in that mode) and, with pool=transaction, listen=URI (a direct
// connection for the waits); any other word makes the line malformed.
#ifndef VUMO_DQAPI_SYSTEMS_H
#define VUMO_DQAPI_SYSTEMS_H

#include <string>
#include <vector>

#include "store.h"

namespace dq {

// Resolve a system name. Creates nothing. Codes: kOk; kUnknownSystem (no
// such name, or a name longer than 8); kBadSettings (the systems file is
// unreadable, malformed, not a regular file of this user or root, writable
// by group or others, a link, larger than 1 MiB or with a line longer than
// 4096 bytes; or no home directory can be found); kStoreOpen (the home,
// when it is used, is not this user's or is writable by group or others).
// *detail names the file and line.
int resolveSystem(const std::string &systemName, Location *out, std::string *detail);

// The names the settings define, in file order, after the empty name of the
// default system; a "default" line is the default system and not listed
// again. Codes: as resolveSystem for the default system.
int systemNames(std::vector<std::string> *out, std::string *detail);

// Make the default home directory (mode 0700) when where is the default
// store inside it and the directory is missing, then check that it is this
// user's and writable by nobody else. Codes: kOk, kStoreOpen.
int prepareHome(const Location &where, std::string *detail);

}  // namespace dq

#endif
