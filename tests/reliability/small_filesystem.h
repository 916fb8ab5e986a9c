// A tmpfs of a given size mounted for a test at a fresh directory, made
// DQAPI_HOME: private, as a home must be (a fresh tmpfs would be 1777).
// Mounting needs root; without it mounted() is false and why() says so,
// and the test skips.
#ifndef VUMO_RELIABILITY_SMALL_FILESYSTEM_H
#define VUMO_RELIABILITY_SMALL_FILESYSTEM_H

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "children.h"
#include "dqapi.h"

class SmallFilesystem {
public:
    explicit SmallFilesystem(const std::string &size) {
        path_ = MakeScratchDirectory("vumo-mounted");
        if (geteuid() != 0) {
            why_ = "mounting a small filesystem needs root";
        } else if (mount("tmpfs", path_.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) != 0) {
            why_ = "cannot mount a tmpfs here: " + std::string(strerror(errno));
        } else {
            mounted_ = true;
            setenv("DQAPI_HOME", path_.c_str(), 1);
            unsetenv("DQAPI_SYSTEMS");
        }
    }
    ~SmallFilesystem() {
        QSTPDTAQ(Field("", DQ_SYSTEM_NAME_SIZE).data());
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        rmdir(path_.c_str());
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }
    bool remount(unsigned long flags, const std::string &options) {
        return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
    }

private:
    std::string path_, why_;
    bool mounted_ = false;
};

#endif
