// Keeping passwords out of what the engine shows: the one place that decides
// what of a store location may be shown, used for the location itself
// (messages, dqadmin where), for the texts a server sends back, and by
// dqadmin through DqAdminMask.
#ifndef VUMO_DQAPI_MASKING_H
#define VUMO_DQAPI_MASKING_H

#include <string>
#include <vector>

namespace dq {

// location as it may be shown. Whatever stands between the ':' and the '@'
// of a URI's user part, and the value of every query parameter whose name
// reads "password" once percent-decoded, become "***"; so does every other
// spelling of a password that libpq's own parse finds in it. A location
// libpq cannot parse at all shows nothing after its scheme and host.
std::string maskedLocation(const std::string &location);

// Every spelling of a password location holds: as written (percent-encoded
// or not), decoded, and as libpq reads it. Never empty strings.
std::vector<std::string> locationSecrets(const std::string &location);

// location as the engine hands it to libpq: in a URI, every '@' before the
// last one of the user part percent-encoded. libpq ends the user part at its
// first '@' ("u:p@ss@h" would log in to host "ss@h" with password "p");
// so it reads the user and password that maskedLocation hides, and no part
// of a password reaches a message as a host name. Anything else unchanged.
std::string libpqLocation(const std::string &location);

// libpq's reading of location (postgres/connection.cpp): false when it
// cannot parse it; *password is the password it would log in with, empty when none.
bool libpqPassword(const std::string &location, std::string *password);

}  // namespace dq

#endif
