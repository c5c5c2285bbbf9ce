// One stat per file of the media folder: the size readings of a whole
// catalogue, which a large one reads on two threads, answer for every name in
// its own place.
#include "fixtures/TempDir.h"

#include "storage/FolderScan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <string>
#include <vector>

TEST(FolderScan, SizeReadingsOfAWholeCatalogueAnswerForEachNameInItsPlace)
{
    TempDir media;
    // Past the point where the readings are shared out; most names are of
    // files that are not there (a clip deleted since it was catalogued).
    for (const size_t count : {size_t(10), size_t(50001)}) {
        SCOPED_TRACE(count);
        std::vector<std::string> names;
        std::vector<uintmax_t> wantSize(count, UINTMAX_MAX);
        std::vector<int64_t> wantTime(count, -1);
        for (size_t i = 0; i < count; ++i) {
            names.push_back("c" + std::to_string(count) + "-" + std::to_string(i) + ".mxf");
            if (i % 997 != 3 && i != count - 1) continue;
            const std::string path = media / names[i];
            std::ofstream(path) << std::string(i % 50, 'x');
            struct timeval tv[2] = {{1000000 + long(i), 0}, {1000000 + long(i), 0}};
            ASSERT_EQ(0, utimes(path.c_str(), tv));
            wantSize[i] = i % 50;
            wantTime[i] = 1000000 + int64_t(i);
        }
        std::vector<uintmax_t> sizes;
        std::vector<int64_t> times;
        StatFiles(media.Path(), names, sizes, &times);
        EXPECT_EQ(wantSize, sizes);
        EXPECT_EQ(wantTime, times);
        StatFiles(media.Path(), names, sizes, nullptr);
        EXPECT_EQ(wantSize, sizes);
    }
    // A folder that cannot be opened reads nothing.
    std::vector<uintmax_t> sizes;
    std::vector<int64_t> times;
    StatFiles(media.Path() + "/missing", {"a.mxf", "b.mxf"}, sizes, &times);
    EXPECT_EQ(std::vector<uintmax_t>(2, UINTMAX_MAX), sizes);
    EXPECT_EQ(std::vector<int64_t>(2, -1), times);
}
