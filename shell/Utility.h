// Timecode and BCD conversions, error-text helpers, socket and thread
// helpers that every floor uses. None of them log. The V4L2 calls on video
// nodes go through the board: board/V4L2Calls.h.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint64_t DWORD;   // as an address: IPv4, network byte order, low 32 bits
typedef int SOCKET;       // -1: none
// Four BCD bytes, most significant first: hours, minutes, seconds, frames.
// 0 stands both for "no timecode" and for a failed conversion.
typedef uint32_t cTime;

int BCDToInt(BYTE val);                 // -1 when either nibble is above 9
BYTE IntToBCD(int val);                 // 0xFF outside 0..99
// Timecode to frames and real time: TimecodeRule.
cTime CharToCTime(const char* str);
cTime VdcpTimeToCTime(BYTE* vdcpTc);    // wire order: frames, seconds, minutes, hours

// Heap copy (free with free); null for a null or empty source.
char* CopyParam(const char* source);
// Replaces *dest (freed) by a heap copy of the formatted text (truncated to
// 1023 characters); null for an empty text. Null dest: nothing.
void CreateErrorMsg(char** dest, const char* msg, ...) __attribute__((format(printf, 2, 3)));

// Sends all `len` bytes on a connected socket, going on after partial writes
// and interruptions; a peer that has gone is a false result, never SIGPIPE.
bool SendAll(SOCKET sock, const char* data, size_t len);

// Asks the fair scheduler for a 0.1 ms time slice (the default is several)
// for the calling thread, so that it runs as soon as it wakes instead of after
// the slice of whatever holds its core, while keeping only its fair share of
// the processor. For threads that sleep most of the time and answer a peer
// who waits. Threads it starts afterwards get the usual slice. False with errno set where refused; kernels before 6.12 accept
// it and keep their usual slices.
bool AskShortTimeSlice();

// Memory a clip frees is kept for the next clip instead of going back to the
// kernel: blocks up to 32 MiB (pictures, up to UHD in UYVY) come from the
// heap rather than mappings of their own, and the heap is not trimmed. Each
// fresh page costs a fault on first touch, some thousands per picture, which
// at a cue is most of the time to ready. The process keeps its high-water
// mark, in two heaps shared by all threads. Called once at start-up, before
// any thread starts.
void KeepFreedMemory();


// The monotonic clock in nanoseconds (CLOCK_MONOTONIC).
int64_t MonotonicNs();

// Names the calling thread (at most 15 characters kept) so that per-thread
// CPU time can be read from /proc; threads it creates inherit the name.
void NameThisThread(const char* name);
