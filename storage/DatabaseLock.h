// DatabaseLock: one server per media database. Two servers on one
// Storage.db would each catalogue the folder and rewrite the other's rows,
// so the server holds an exclusive lock on "Storage.db.lock" beside the
// database for its whole life (flock: the kernel drops it when the process
// ends, however it ends, so a crash never leaves a stale lock). The file
// holds the holder's process ID, for the message a second server gives.
//
// Owned by main; not thread-safe.
#pragma once

#include <string>

class DatabaseLock {
public:
    DatabaseLock() = default;
    ~DatabaseLock();   // releases the lock (the file stays)
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    // Takes the lock of the database in `folder` without waiting. False
    // with a message for the operator in `error`: another process holds it
    // (naming that process and the lock file), or the lock file cannot be
    // made or locked.
    bool Acquire(const std::string& folder, std::string& error);
    // The lock file's path once Acquire was called.
    const std::string& Path() const { return path; }

private:
    int fd = -1;
    std::string path;
};
