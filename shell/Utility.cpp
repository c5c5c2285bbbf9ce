#include "shell/Utility.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int BCDToInt(BYTE val)
{
    int hi = val >> 4, lo = val & 0x0F;
    if (hi > 9 || lo > 9) return -1;
    return hi * 10 + lo;
}

BYTE IntToBCD(int val)
{
    if (val < 0 || val > 99) return 0xFF;
    return BYTE(((val / 10) << 4) | (val % 10));
}

cTime CharToCTime(const char* str)
{
    if (!str || !*str) return 0;
    char* copy = strdup(str);
    if (!copy) return 0;
    cTime result = 0;
    int fields = 0;
    char* fieldStart = copy;
    for (char* p = copy;; ++p) {
        char c = *p;
        if (c == ':' || c == ';' || c == '\0') {
            *p = '\0';
            int v = atoi(fieldStart);
            if (v < 0 || v > 99) break;
            result = (result << 8) | IntToBCD(v);
            ++fields;
            if (fields == 4 || c == '\0') break;
            fieldStart = p + 1;
        }
    }
    free(copy);
    return fields == 4 ? result : 0;
}

cTime VdcpTimeToCTime(BYTE* vdcpTc)
{
    return cTime(vdcpTc[0]) | (cTime(vdcpTc[1]) << 8) | (cTime(vdcpTc[2]) << 16) | (cTime(vdcpTc[3]) << 24);
}

char* CopyParam(const char* source)
{
    if (!source || !*source) return nullptr;
    return strdup(source);
}

void CreateErrorMsg(char** dest, const char* msg, ...)
{
    if (!dest) return;
    free(*dest);
    *dest = nullptr;
    char buf[1024];
    va_list args;
    va_start(args, msg);
    vsnprintf(buf, sizeof(buf), msg, args);   // longer texts are truncated
    va_end(args);
    *dest = CopyParam(buf);
}

bool SendAll(SOCKET sock, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(sock, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

namespace {

// The kernel's struct sched_attr; the C library declares neither it nor sched_setattr.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;   // for SCHED_OTHER: the time slice asked for, in ns
    uint64_t deadline;
    uint64_t period;
};

}  // namespace

void KeepFreedMemory()
{
    // Setting either turns off glibc's own moving threshold.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    // Each arena keeps its own high-water mark: with glibc's default (eight
    // per core) a 1080i output kept about 400 MiB against 310 MiB before;
    // with two, about 320 MiB. The threads allocate a few blocks a frame
    // (packets, sound), so two arenas are not contended.
    mallopt(M_ARENA_MAX, 2);
}

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool AskShortTimeSlice()
{
    SchedAttr a{};
    a.size = sizeof(a);
    a.policy = SCHED_OTHER;
    // Threads this one starts (a clip's decoders, say) get the usual slice.
    a.flags = 0x01;   // SCHED_FLAG_RESET_ON_FORK
    a.nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    a.runtime = 100 * 1000;
    return syscall(SYS_sched_setattr, 0, &a, 0) == 0;
}

void NameThisThread(const char* name)
{
    char shortName[16];
    snprintf(shortName, sizeof(shortName), "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}
