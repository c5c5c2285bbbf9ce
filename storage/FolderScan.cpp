#include "storage/FolderScan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace {

// From this many names on, StatFiles reads on two threads.
constexpr size_t kParallelStatMin = 20000;

}  // namespace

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
    sizes.assign(names.size(), UINTMAX_MAX);
    if (times) times->assign(names.size(), int64_t(-1));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Each range writes only its own elements.
    const auto statRange = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            struct stat st;
            if (fstatat(fd, names[i].c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            sizes[i] = uintmax_t(st.st_size);
            if (times) (*times)[i] = int64_t(st.st_mtime);
        }
    };
    // The size check of a whole catalogue after a restart waits on the
    // kernel's lookup of every name: two threads halve that wait.
    bool split = false;
    if (names.size() >= kParallelStatMin) {
        const size_t half = names.size() / 2;
        try {
            std::thread other(statRange, half, names.size());
            statRange(0, half);
            other.join();
            split = true;
        } catch (const std::system_error&) {
            // No thread to be had: all on this one.
        }
    }
    if (!split) statRange(0, names.size());
    close(fd);
}
