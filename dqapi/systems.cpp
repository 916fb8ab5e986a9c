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
#include "masking.h"

namespace dq {
namespace {

constexpr size_t kSystemNameLimit = 8;
const char kDefaultStoreFile[] = "local.db";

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

// The whole file, or the errno that stopped reading it.
int readFile(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    char buffer[4096];
    ssize_t n;
    while (err == 0 && (n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) err = errno;
        else out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return err;
}

bool hasPrefix(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Parse one URI into *out; false with *why when it is not one we know.
bool parseUri(const std::string &uri, const std::string &home, Location *out, std::string *why) {
    if (hasPrefix(uri, "sqlite:")) {
        std::string path = uri.substr(7);
        if (hasPrefix(path, "//")) path = path.substr(2);
        if (path.empty()) {
            *why = "sqlite: URI without a file path";
            return false;
        }
        if (path[0] != '/') path = home + "/" + path;
        out->kind = Location::Kind::Sqlite;
        out->target = path;
        out->display = "sqlite:" + path;
        return true;
    }
    if (hasPrefix(uri, "postgresql://") || hasPrefix(uri, "postgres://")) {
        out->kind = Location::Kind::Postgres;
        out->target = uri;
        out->display = maskedLocation(uri);
        return true;
    }
    *why = "URI \"" + maskedLocation(uri) + "\" is neither sqlite:PATH nor postgresql://...";
    return false;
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

    std::string content;
    int err = readFile(file, &content);
    if (err != 0) {
        // Only the default systems file may be absent; a named one must be there.
        if (err == ENOENT && explicitFile.empty()) {
            if (found) return kOk;
            *detail = "not defined in " + file + " (no such file)";
            return kUnknownSystem;
        }
        *detail = file + ": " + std::strerror(err);
        return kBadSettings;
    }
    std::istringstream in(content);
    std::string line;
    std::vector<std::string> seen;
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        std::string where = file + " line " + std::to_string(number) + ": ";
        if (w.size() != 2) {
            *detail = where + "expected a name and a URI";
            return kBadSettings;
        }
        if (w[0].size() > kSystemNameLimit) {
            *detail = where + "system name longer than 8 characters";
            return kBadSettings;
        }
        for (const std::string &name : seen) {
            if (name == w[0]) {
                *detail = where + "\"" + w[0] + "\" defined twice";
                return kBadSettings;
            }
        }
        seen.push_back(w[0]);
        Location parsed;
        std::string why;
        if (!parseUri(w[1], home, &parsed, &why)) {
            *detail = where + why;
            return kBadSettings;
        }
        if ((systemName.empty() && w[0] == "default") || (!systemName.empty() && w[0] == systemName)) {
            *out = parsed;
            found = true;
        }
    }
    if (!found) {
        *detail = "not defined in " + file;
        return kUnknownSystem;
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
    return kOk;
}

}  // namespace dq
