// Reading the systems settings: the home directory, the systems file and
// the store URIs it names.
#include "systems.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "errors.h"
#include "dqapi.h"
#include "masking.h"
#include "safe_file.h"

namespace dq {
namespace {

constexpr size_t kSystemNameLimit = DQ_SYSTEM_NAME_SIZE - 1;
const char kDefaultStoreFile[] = "local.db";
constexpr size_t kSystemsFileLimit = 1 << 20;
constexpr size_t kSystemsLineLimit = 4096;

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The home directory, or empty when neither variable nor passwd entry helps.
std::string homeDirectory() {
    std::string home = environment("DQAPI_HOME");
    if (!home.empty()) return home;
    std::string data = environment("XDG_DATA_HOME");
    if (!data.empty()) return data + "/dqapi";
    std::string user = environment("HOME");
    if (user.empty()) {
        if (const passwd *pw = getpwuid(geteuid())) user = pw->pw_dir ? pw->pw_dir : "";
    }
    if (user.empty()) return "";
    return user + "/.local/share/dqapi";
}

// The home holds the default store and the default systems file, so, like a
// directory of keys, it must be this user's and writable by nobody else. A
// link there is the user's own setting: the directory it names is checked.
// A home that does not exist yet passes when mayBeMissing (it is made 0700).
int checkHome(const std::string &home, bool mayBeMissing, std::string *detail) {
    struct stat st;
    const std::string what = "home directory " + home;
    if (stat(home.c_str(), &st) != 0) {
        if (errno == ENOENT && mayBeMissing) return kOk;
        *detail = what + ": " + std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        *detail = what + " is not a directory";
    } else if (st.st_uid != geteuid()) {
        *detail = what + " belongs to user " + userName(st.st_uid) +
                  ", not to this user: set DQAPI_HOME to a directory of your own";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *detail = what + " is writable by group or others: chmod go-w " + home;
    } else {
        return kOk;
    }
    return kStoreOpen;
}

// The systems file, whole, or the errno that stopped reading it with *detail.
// It decides where entries go, so it must be a regular file of this user's
// or root's that nobody else may write; and a sane size, read at once.
int readSystemsFile(const std::string &path, std::string *out, std::string *detail) {
    int fd = openOwnFile(path, O_RDONLY, 0, detail);
    if (fd < 0) return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && st.st_uid != geteuid() && st.st_uid != 0) {
        *detail = path + " belongs to user " + userName(st.st_uid) + ", not to this user or root";
        err = EPERM;
    } else if (err == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *detail = path + " is writable by group or others: chmod go-w " + path;
        err = EPERM;
    } else if (err == 0 && st.st_size > static_cast<off_t>(kSystemsFileLimit)) {
        err = EFBIG;
    }
    char buffer[4096];
    ssize_t n;
    while (err == 0 && (n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) err = errno;
        else out->append(buffer, static_cast<size_t>(n));
        if (out->size() > kSystemsFileLimit) err = EFBIG;   // it grew while being read
    }
    close(fd);
    if (err == EFBIG) *detail = path + " is larger than 1 MiB";
    if (err != 0 && detail->empty()) *detail = path + ": " + std::strerror(err);
    return err;
}

bool hasPrefix(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isServerUri(const std::string &uri) {
    return hasPrefix(uri, "postgresql://") || hasPrefix(uri, "postgres://");
}

// Parse one URI into *out; false with *detail when it is not one we know.
bool parseUri(const std::string &uri, const std::string &home, Location *out, std::string *detail) {
    if (hasPrefix(uri, "sqlite:")) {
        std::string path = uri.substr(7);
        if (hasPrefix(path, "//")) path = path.substr(2);
        if (path.empty()) {
            *detail = "sqlite: URI without a file path";
            return false;
        }
        if (path[0] != '/') path = home + "/" + path;
        out->kind = Location::Kind::Sqlite;
        out->target = path;
        out->display = "sqlite:" + path;
        return true;
    }
    if (isServerUri(uri)) {
        out->kind = Location::Kind::Postgres;
        out->target = uri;
        out->display = maskedLocation(uri);
        return true;
    }
    *detail = "URI \"" + maskedLocation(uri) + "\" is neither sqlite:PATH nor postgresql://...";
    return false;
}

// The words after a server's URI (pool=session, pool=transaction,
// listen=URI) into *out; false with *detail for any other word, a word given
// twice, or listen= without pool=transaction, whose LISTEN it serves.
bool parsePoolWords(const std::vector<std::string> &w, Location *out, std::string *detail) {
    if (out->kind != Location::Kind::Postgres && w.size() > 2) {
        *detail = "words after the URI are for postgresql:// systems only";
        return false;
    }
    bool pooled = false;
    for (size_t i = 2; i < w.size(); ++i) {
        const std::string &word = w[i];
        if ((word == "pool=session" || word == "pool=transaction") && !pooled) {
            out->pool = word == "pool=session" ? Location::Pool::Session : Location::Pool::Transaction;
            pooled = true;
        } else if (hasPrefix(word, "listen=") && out->listen.empty() && isServerUri(word.substr(7))) {
            out->listen = word.substr(7);
        } else {
            // An unknown word may hold a secret typed in the wrong place.
            const std::string shown = hasPrefix(word, "listen=") ? "listen=" + maskedLocation(word.substr(7))
                                      : hasPrefix(word, "pool=") ? word
                                      : word.substr(0, word.find('=')) + (word.find('=') == std::string::npos ? "" : "=...");
            *detail = hasPrefix(word, "pool=") || hasPrefix(word, "listen=")
                          ? "\"" + shown + "\" is given twice or not understood (pool=session,"
                            " pool=transaction, listen=postgresql://...)"
                          : "unknown word \"" + shown + "\" after the URI (known: pool=session,"
                            " pool=transaction, listen=postgresql://...)";
            return false;
        }
    }
    if (!out->listen.empty() && out->pool != Location::Pool::Transaction) {
        *detail = "listen= serves a pool=transaction line only (any other connection listens itself)";
        return false;
    }
    if (out->pool == Location::Pool::Transaction)
        out->display += " pool=transaction" + (out->listen.empty() ? "" : " listen=" + maskedLocation(out->listen));
    else if (out->pool == Location::Pool::Session)
        out->display += " pool=session";
    return true;
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (word[0] == '#') break;
        out.push_back(word);
    }
    return out;
}

// One line of the systems file: its system's name into *name (empty for a
// line of blanks or a comment) and its location into *parsed; a name seen
// on an earlier line (in *seen, which the name joins) is refused. kOk, or
// kBadSettings with *detail starting with where.
int readSystemLine(const std::string &line, const std::string &where, const std::string &home,
                   std::vector<std::string> *seen, std::string *name, Location *parsed,
                   std::string *detail) {
    if (line.size() > kSystemsLineLimit) {
        *detail = where + "longer than 4096 bytes";
        return kBadSettings;
    }
    std::vector<std::string> w = words(line);
    if (w.empty()) return kOk;
    if (w.size() < 2) {
        *detail = where + "expected a name and a URI";
        return kBadSettings;
    }
    if (w[0].size() > kSystemNameLimit) {
        *detail = where + "system name longer than 8 characters";
        return kBadSettings;
    }
    for (const std::string &other : *seen) {
        if (other == w[0]) {
            *detail = where + "\"" + w[0] + "\" defined twice";
            return kBadSettings;
        }
    }
    seen->push_back(w[0]);
    std::string why;
    if (!parseUri(w[1], home, parsed, &why) || !parsePoolWords(w, parsed, &why)) {
        *detail = where + why;
        return kBadSettings;
    }
    *name = w[0];
    return kOk;
}

}  // namespace

int resolveSystem(const std::string &systemName, Location *out, std::string *detail) {
    if (systemName.size() > kSystemNameLimit) {
        *detail = "a system name has at most 8 characters";
        return kUnknownSystem;
    }
    std::string home = homeDirectory();
    if (home.empty()) {
        *detail = "no home directory: set DQAPI_HOME";
        return kBadSettings;
    }
    std::string explicitFile = environment("DQAPI_SYSTEMS");
    std::string file = explicitFile.empty() ? home + "/systems" : explicitFile;

    out->kind = Location::Kind::Sqlite;
    out->target = home + "/" + kDefaultStoreFile;
    out->display = "sqlite:" + out->target;
    bool found = systemName.empty();

    int rc = explicitFile.empty() ? checkHome(home, true, detail) : kOk;
    if (rc != kOk) return rc;
    std::string content, why;
    int err = readSystemsFile(file, &content, &why);
    if (err != 0) {
        // Only the default systems file may be absent; a named one must be there.
        if (err == ENOENT && explicitFile.empty()) {
            if (found) return kOk;
            *detail = "not defined in " + file + " (no such file)";
            return kUnknownSystem;
        }
        *detail = why;
        return kBadSettings;
    }
    std::istringstream in(content);
    std::string line;
    std::vector<std::string> seen;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string name;
        Location parsed;
        rc = readSystemLine(line, file + " line " + std::to_string(number) + ": ", home, &seen, &name,
                            &parsed, detail);
        if (rc != kOk) return rc;
        if (name.empty()) continue;
        if ((systemName.empty() && name == "default") || (!systemName.empty() && name == systemName)) {
            *out = parsed;
            found = true;
        }
    }
    if (!found) {
        *detail = "not defined in " + file;
        return kUnknownSystem;
    }
    // A store the systems file names is the operator's choice, wherever it
    // lies; the default store in the home is the home's.
    if (!explicitFile.empty() && out->target == home + "/" + kDefaultStoreFile)
        return checkHome(home, true, detail);
    return kOk;
}

int systemNames(std::vector<std::string> *out, std::string *detail) {
    // Resolving the default system checks every line of the file first.
    Location where;
    int rc = resolveSystem("", &where, detail);
    if (rc != kOk) return rc;
    out->assign(1, std::string());
    std::string explicitFile = environment("DQAPI_SYSTEMS");
    std::string content, why;
    if (readSystemsFile(explicitFile.empty() ? homeDirectory() + "/systems" : explicitFile, &content, &why) != 0)
        return kOk;   // no file: only the default system
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        if (w.size() >= 2 && w[0] != "default") out->push_back(w[0]);
    }
    return kOk;
}

int prepareHome(const Location &where, std::string *detail) {
    std::string home = homeDirectory();
    if (where.kind != Location::Kind::Sqlite || where.target != home + "/" + kDefaultStoreFile)
        return kOk;
    // Make each missing component; only the last one is ours to restrict.
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = home.find('/', slash + 1);
        std::string part = home.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *detail = "cannot make " + part + ": " + std::strerror(errno);
            return kStoreOpen;
        }
    }
    // Made by this call or found there: either way it must be this user's.
    return checkHome(home, false, detail);
}

}  // namespace dq
