#include "board/V4L2Calls.h"

#include "board/Board.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = Board::Current().Ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

int open_dev(const char* name_dev)
{
    struct stat st;
    Board& board = Board::Current();
    if (board.Stat(name_dev, &st) != 0) return -1;
    if (!S_ISCHR(st.st_mode)) return -1;
    return board.Open(name_dev, O_RDWR | O_NONBLOCK);
}

bool query_dev_caps(int dev, int reqCaps)
{
    v4l2_capability cap;
    memset(&cap, 0, sizeof(cap));
    if (xioctl(dev, VIDIOC_QUERYCAP, &cap) == -1) return false;
    if (!(cap.capabilities & uint32_t(reqCaps))) return false;
    return (cap.capabilities & V4L2_CAP_STREAMING) != 0;
}
