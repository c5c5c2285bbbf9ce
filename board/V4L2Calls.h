// The V4L2 calls the system makes on video nodes, through the current Board
// (the kernel's on a real board, the simulation's in tests). None of them log.
// Safe from any thread, as the Board's own calls are.
#pragma once

int xioctl(int fd, unsigned long request, void* arg);   // retried on EINTR
int open_dev(const char* name_dev);                     // -1 unless a character device that opens
// Whether the node has one of `reqCaps` and streaming I/O.
bool query_dev_caps(int dev, int reqCaps);
