#include "storage/DatabaseLock.h"

#include "shell/Log.h"
#include "storage/StorageStatements.h"

#include <boost/filesystem.hpp>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace fs = boost::filesystem;

namespace {

// "process 1234, /usr/bin/zezeruviv" from the process ID the holder wrote;
// as much of it as can be learned.
std::string Holder(int fd)
{
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    const long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    if (pid <= 0) return "a process that has not yet written its ID";
    std::string who = "process " + std::to_string(pid);
    char exe[4096];
    const ssize_t len = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (len > 0) who += ", " + std::string(exe, size_t(len));
    return who;
}

}  // namespace

DatabaseLock::~DatabaseLock()
{
    if (fd >= 0) close(fd);
}

bool DatabaseLock::Acquire(const std::string& folder, std::string& error)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    const fs::path dir(folder);
    path = (dir / (std::string(storageFileName) + ".lock")).string();
    const std::string database = (dir / storageFileName).string();
    const int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f < 0) {
        error = "Cannot create the database lock " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            error = "The database " + database + " is in use by another server (" + Holder(f) +
                    "), which holds its lock " + path;
        else
            error = "Cannot lock the database lock " + path + ": " + strerror(err);
        close(f);
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // The ID is only for the next server's message: the lock holds without it.
    if (ftruncate(f, 0) != 0 || pwrite(f, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        MsgToLog(L_WARN, "Cannot write the process ID into %s: %s\n", path.c_str(), strerror(errno));
    fd = f;
    return true;
}
