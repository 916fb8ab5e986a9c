// The explanation texts of the PostgreSQL backend, made from libpq's words
// without libpq itself: one line, no password in it, no repeated location.
// Used by connection.cpp alone.
#ifndef VUMO_DQAPI_POSTGRES_DETAIL_H
#define VUMO_DQAPI_POSTGRES_DETAIL_H

#include <string>
#include <vector>

namespace dq {
namespace pgsql {

// text (NULL: empty) on one line: each run of newlines, tabs and blanks
// becomes one blank, none at the end, a line that ends without punctuation
// gets a full stop before the next, and every non-empty secret is replaced
// by "***".
std::string cleaned(const char *text, const std::vector<std::string> &secrets);

// Why a connection failed, without libpq's "connection to server at ...
// failed:" and the server's "FATAL:" (the message names the system's
// location already).
std::string connectReason(std::string text);

// The schema names of a search_path setting, read as the server reads
// them: separated by commas, blanks around them dropped, a quoted name as
// written (a doubled quote for a quote), an unquoted one in lower case, and
// $user as user. Reading stops at the first malformed name.
std::vector<std::string> searchPathSchemas(const std::string &setting, const std::string &user);

// text with every non-empty secret replaced by "***" (the secrets of a
// location: locationSecrets in masking.h).
std::string withoutSecrets(std::string text, const std::vector<std::string> &secrets);

}  // namespace pgsql
}  // namespace dq

#endif
