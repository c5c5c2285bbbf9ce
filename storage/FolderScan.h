// Reading the media folder one level deep with one stat per entry, relative
// to the open folder: with hundreds of thousands of clips, the walk of the
// folder's path for every file costs more than the stat itself. Internal to
// storage/.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Calls `visit` with the name and stat (links followed) of every regular file
// directly inside `folder`, in directory order. False when the folder cannot
// be opened, or its reading stopped early (`error` then says why).
bool ForEachRegularFile(const std::string& folder,
                        const std::function<void(const std::string& name, const struct stat& st)>& visit,
                        std::string& error);

// Sizes and last-write times of `folder`/name for every name; a file that
// cannot be read has the largest size and the time -1.
void StatFiles(const std::string& folder, const std::vector<std::string>& names, std::vector<uintmax_t>& sizes,
               std::vector<int64_t>* times);
