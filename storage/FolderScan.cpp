#include "storage/FolderScan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

bool ForEachRegularFile(const std::string& folder,
                        const std::function<void(const std::string& name, const struct stat& st)>& visit,
                        std::string& error)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        error = strerror(errno);
        return false;
    }
    const int fd = dirfd(dir);
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0) {
                error = strerror(errno);
                complete = false;
            }
            break;
        }
        if (e->d_type == DT_DIR) continue;   // "." and ".." too
        struct stat st;
        if (fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        visit(e->d_name, st);
    }
    closedir(dir);
    return complete;
}

void StatFiles(const std::string& folder, const std::vector<std::string>& names, std::vector<uintmax_t>& sizes,
               std::vector<int64_t>* times)
{
    sizes.clear();
    if (times) times->clear();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : names) {
        struct stat st;
        const bool ok = fd >= 0 && fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
        sizes.push_back(ok ? uintmax_t(st.st_size) : UINTMAX_MAX);
        if (times) times->push_back(ok ? int64_t(st.st_mtime) : int64_t(-1));
    }
    if (fd >= 0) close(fd);
}
