// SimBoard: a simulated video board that behaves like the real drivers as far
// as the server relies on them. Internal to board/ except for the public
// methods below, which tests and tools use to observe the board and to inject
// faults.
//
// Video nodes. /dev/video0 .. are the outputs, then the inputs. Every open
// gets a real descriptor of its own (a memfd), so descriptors never collide
// with other files of the process. REQBUFS sizes the memfd of the opener to
// hold the buffers (each at a page-aligned offset) and Mmap maps it, so the
// application's mappings are real shared memory that the board reads (output)
// and writes (capture) through a mapping of its own. Buffers are owned by the
// descriptor that requested them, as with videobuf2: other descriptors of the
// node get EBUSY for buffer calls. select() serves this board's descriptors
// only (EBADF for any other) and, like videobuf2's poll, reports a node that
// does not stream as ready (DQBUF then fails with EINVAL). User pointer
// streaming (REQBUFS with V4L2_MEMORY_USERPTR) is offered as well: each QBUF
// then names the application's memory, at least a picture long, which the
// board reads (or fills) in place until the buffer is dequeued again.
//
// Formats. G_FMT reports UYVY at the configured width, height and field
// order; a buffer holds a picture in the layout the system builds for that
// field order (2 bytes a pixel, the height in lines for the whole-frame orders
// NONE, INTERLACED, SEQ_TB and SEQ_BT, twice the height for the others).
// G_PARM reports the time per frame as configured (1/25, 1001/30000, ...).
//
// Clocks. A streaming node has a clock thread owned by the board, started at
// STREAMON and joined at STREAMOFF, at close of the owning descriptor, or when
// the board goes. Frame period n starts at T0 + n * period on CLOCK_MONOTONIC,
// T0 being the STREAMON time: an absolute deadline, so the clock never
// drifts. A clock thread that wakes late runs every period that has passed,
// each with its own on-air time, as the hardware would have.
//  - Output: each period shows the next queued buffer and gives the
//    previously shown one back (DQBUF, select() for writing). A period with no
//    newly queued buffer shows the last picture again and counts a repeat.
//    With N buffers one is on air and up to N-1 wait, so an application that
//    stalls loses nothing for N-1 periods and then causes repeats.
//  - Capture: each period fills the next queued buffer with a moving test
//    picture (a luma ramp with a white bar that moves 8 pixels a period) and
//    gives it back (DQBUF, select() for reading); with no queued buffer the
//    period is dropped and counted.
//  - Free-running (clock: free-running): no pacing at all. An output shows a
//    buffer as soon as it is queued; a capture node fills one as soon as it is
//    queued. Meant for benchmarks; repeats are never counted.
//  - Virtual (clock: virtual): time stands still until the application
//    waits in select() on the node with buffers queued and none to dequeue;
//    the next period then runs at once, its on-air time T0 + n * period as
//    if paced. An application always in time plays hours of frames in
//    seconds, with the exact pictures and sound of real pacing. For tests;
//    not with loopback.
//
// Audio. One sound card, index 1, named "SV7 Simulated Video Board"; card 0
// is an onboard card that is not the board's. PCM device N of the SV7 card
// is the audio of the video nodes whose number ends in digit N, playback for
// outputs and capture for inputs (the system derives hw:card,N from the last
// digit of the node name). Each PCM device has one substream per direction:
// a second open gets -EBUSY. When several nodes end in the same digit
// (/dev/video2 and /dev/video12) an open binds to the one opened most
// recently, which is the node a channel opens just before its PCM.
// The device offers interleaved access, 4 channels, 48000 Hz, S32_LE (24-bit
// converters in 32-bit containers, as SDI embedders deliver them); period
// size negotiation grants the requested size within 64..16384 frames (or what
// SetGrantedPeriodSize imposes); periods near 4 within 2..8.
// Writes and reads never block: the ring holds periods x period size frames;
// writei takes what fits and returns -EAGAIN when full. The PCM is clocked by
// its video node at exactly 48000 samples a second: frame period n (since
// STREAMON) of a running PCM consumes (playback) or produces (capture, a 1 kHz
// tone at -20 dBFS) the sound cadence's count for n, whatever the period size:
// 1920 at 25, 1602, 1601, 1602, 1601, 1602 at 30000/1001, 801, 801, 800, 801,
// 801 at 60000/1001 (SoundCadence). NodeStats counts the sample frames writei
// took and those that went on air. A playback PCM that has less than its
// count left when a period starts underruns: what is left
// plays, then the PCM stops in XRUN and writei returns -EPIPE until prepare,
// as with ALSA's default stop threshold. A capture PCM with no room overruns
// the same way. Capture starts with the first readi after prepare.
// Blocking mode is not modelled: every PCM handle behaves as non-blocking.
//
// Audio/video alignment. A prepared playback PCM does not start on its first
// write (ALSA's start threshold); it starts in the frame period in which the
// picture queued last before that first write goes on air. An application
// that writes each picture's audio right after queueing the picture (as the
// channels do) therefore has every picture's audio on air in the same frame
// period as the picture, from the first picture on and again after every
// underrun and prepare. With N buffers queued at STREAMON (the channels zero
// them), the first N periods show those buffers with no sound, and picture k,
// written after the k-th DQBUF, goes on air in period N + k, N-1 periods
// after it was queued, together with its audio.
//
// Loopback (loopback: true). Input i (0-based) captures what output i puts
// on air instead of the test picture and tone: capture period n takes the
// picture and the sound of the output's latest period that started at or
// before it, as a cable between them would. Both clocks tick at the same
// rate, so every output period reaches the input exactly once. A capture
// period waits (bounded) for the output's clock to have run the period that
// covers it; while the output does not stream the input sees black and
// silence.
//
// Outputs of an output node while streaming (both optional, from the config):
//  - frame-log: "<frame-log>/video<N>.frames", created at STREAMON, one
//    616-byte record per frame period (SimFrameLog), flushed at least once a
//    second, and complete on disk when STREAMOFF returns. Flags: bit 0
//    repeat; bit 1 audio not on air in that period (PCM not running, or
//    underrun).
//  - preview: "<preview>/video<N>.png", the picture on air once a second,
//    scaled down to at most 480 pixels wide (SimPreview).
// Both are written by the board's writer thread, never by a clock: a disk
// that falls behind costs frame-log records (dropped, counted in
// NodeStats::frameLogDropped and logged) and previews, never a period.
//
// Roles, one a file, behind this facade: the descriptor table
// (SimDescriptorTable), the buffer calls and mappings (SimBufferQueue),
// select() (SimSelect), the frame clocks (SimFrameClock), the sound card
// (SimSoundCard), the loopback (SimLoopback), the fault hooks (SimFaults),
// the observation hooks (SimObservers) and the writer of frame logs and
// previews (SimOutputWriter). The lock order of board/ is in SimNode.h.
//
// All public methods are safe to call from any thread.
#pragma once

#include "board/Board.h"
#include "board/SimBoardConfig.h"
#include "board/SimBoardTypes.h"
#include "board/SimBufferQueue.h"
#include "board/SimDescriptorTable.h"
#include "board/SimFaults.h"
#include "board/SimFrameClock.h"
#include "board/SimLoopback.h"
#include "board/SimNode.h"
#include "board/SimObservers.h"
#include "board/SimOutputWriter.h"
#include "board/SimSelect.h"
#include "board/SimSoundCard.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimBoard : public Board {
public:
    explicit SimBoard(const SimBoardConfig& config);
    ~SimBoard() override;
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    const SimBoardConfig& Config() const { return config; }

    // Node path of output `index` / input `index` ("/dev/video<N>").
    std::string OutputNode(int index) const;
    std::string InputNode(int index) const;
    int NodeCount() const { return int(nodes.size()); }

    // ---- observation (tests, tools) ----

    using ShownFrame = SimShownFrame;
    // Called on the node's clock thread for every frame period; keep it short
    // and do not call the board from it. Replacing or clearing the tap waits
    // for a call in progress.
    using Tap = SimTap;
    void SetTap(int node, Tap tap) { observers.SetTap(node, std::move(tap)); }

    using NodeStats = SimNodeStats;
    NodeStats Stats(int node) const { return observers.Stats(node); }
    // Waits until the node has run at least `periods` frame periods since its
    // STREAMON; false when `limit` passed first.
    bool WaitForPeriods(int node, uint64_t periods, std::chrono::milliseconds limit) const
    {
        return observers.WaitForPeriods(node, periods, limit);
    }

    using PcmInfo = SimPcmInfo;
    PcmInfo PcmOf(int node) const { return card.PcmOf(node); }

    // Holds the thread that writes frame logs and previews, as a disk that
    // stops answering would; false lets it go on with what is queued.
    void HoldOutputWriter(bool held);

    // Descriptors of this node that are open now.
    int OpenCount(int node) const { return observers.OpenCount(node); }
    // Card index of the SV7 card.
    static constexpr int kSv7Card = SimSoundCard::kSv7Card;

    // ---- fault injection (tests) ----

    using VideoOp = SimVideoOp;
    // The `nth` call (1: the next one) of `op` on `node` and the `times - 1`
    // calls after it fail with `err`. QueryBuf counts calls, so failing at
    // index 2 of a fresh REQBUFS is nth = 3.
    void InjectFault(int node, VideoOp op, unsigned nth = 1, int err = EIO, unsigned times = 1)
    {
        faults.Inject(node, op, nth, err, times);
    }
    // REQBUFS on `node` grants at most `count` buffers (0: no limit).
    void GrantBuffers(int node, unsigned count) { faults.GrantBuffers(node, count); }
    // Whether REQBUFS grants user pointer buffers (it does unless told not
    // to, standing for a driver without them).
    void SetUserPtrSupported(bool supported) { faults.SetUserPtrSupported(supported); }
    // A node that is removed fails stat() with ENOENT, as a missing device does.
    void RemoveNode(int nodeNumber) { faults.RemoveNode(nodeNumber); }

    using PcmOp = SimPcmOp;
    // Every call of `op` on PCM device `device` fails with `err` (negative,
    // as libasound returns it) until ClearPcmFaults.
    void InjectPcmFault(int device, PcmOp op, int err = -EIO) { faults.InjectPcm(device, op, err); }
    void ClearPcmFaults() { faults.ClearPcm(); }
    // Without the SV7 card only the onboard card is enumerated.
    void SetSoundCardPresent(bool present) { faults.SetSoundCardPresent(present); }
    // SetPeriodSizeNear grants exactly `frames` whatever is asked (0: the
    // nearest allowed size to the request).
    void SetGrantedPeriodSize(snd_pcm_uframes_t frames) { faults.SetGrantedPeriodSize(frames); }

    // ---- Board ----
    int Stat(const char* path, struct stat* st) override;
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
    int Munmap(void* addr, size_t length) override;
    int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) override
    {
        return select.Select(nfds, readfds, writefds, exceptfds, timeout);
    }

    int CardNext(int* c) override { return card.CardNext(c); }
    int CardGetName(int c, char** name) override { return card.CardGetName(c, name); }
    int PcmOpen(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) override
    {
        return card.PcmOpen(pcm, name, stream, mode);
    }
    int PcmClose(snd_pcm_t* pcm) override { return card.PcmClose(pcm); }
    int PcmPrepare(snd_pcm_t* pcm) override { return card.PcmPrepare(pcm); }
    snd_pcm_sframes_t PcmWritei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) override
    {
        return card.PcmWritei(pcm, buffer, size);
    }
    snd_pcm_sframes_t PcmReadi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) override
    {
        return card.PcmReadi(pcm, buffer, size);
    }

    int HwParamsMalloc(snd_pcm_hw_params_t** params) override { return card.HwParamsMalloc(params); }
    void HwParamsFree(snd_pcm_hw_params_t* params) override { card.HwParamsFree(params); }
    int HwParamsAny(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) override { return card.HwParamsAny(pcm, params); }
    int HwParamsSetAccess(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access) override
    {
        return card.HwParamsSetAccess(pcm, params, access);
    }
    int HwParamsSetPeriodSizeNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t* val,
                                  int* dir) override
    {
        return card.HwParamsSetPeriodSizeNear(pcm, params, val, dir);
    }
    int HwParamsSetPeriodsNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* val, int* dir) override
    {
        return card.HwParamsSetPeriodsNear(pcm, params, val, dir);
    }
    int HwParamsSetChannels(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int val) override
    {
        return card.HwParamsSetChannels(pcm, params, val);
    }
    int HwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) override { return card.HwParams(pcm, params); }
    int HwParamsGetFormat(const snd_pcm_hw_params_t* params, snd_pcm_format_t* format) override
    {
        return card.HwParamsGetFormat(params, format);
    }

    int SwParamsMalloc(snd_pcm_sw_params_t** params) override { return card.SwParamsMalloc(params); }
    void SwParamsFree(snd_pcm_sw_params_t* params) override { card.SwParamsFree(params); }
    int SwParamsCurrent(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) override
    {
        return card.SwParamsCurrent(pcm, params);
    }
    int SwParamsSetTstampMode(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_tstamp_t mode) override
    {
        return card.SwParamsSetTstampMode(pcm, params, mode);
    }
    int SwParams(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) override { return card.SwParams(pcm, params); }

    int StatusMalloc(snd_pcm_status_t** status) override { return card.StatusMalloc(status); }
    void StatusFree(snd_pcm_status_t* status) override { card.StatusFree(status); }

    // The device's audio format and limits.
    static constexpr unsigned kChannels = SimSoundCard::kChannels;
    static constexpr unsigned kRate = SimSoundCard::kRate;
    static constexpr snd_pcm_format_t kFormat = SimSoundCard::kFormat;

private:
    SimNode& NodeAt(int number) const { return *nodes[size_t(number)]; }
    // The format calls, which need no buffers.
    int QueryCap(const SimNode& node, v4l2_capability* cap) const;
    int GetFormat(SimNode& node, v4l2_format* fmt);
    int GetParm(SimNode& node, v4l2_streamparm* parm);

    // Declared in the order they are built: each part is given the parts
    // before it.
    const SimBoardConfig config;
    std::vector<std::unique_ptr<SimNode>> nodes;   // fixed at construction
    SimFaults faults;
    SimDescriptorTable files;
    SimSelect select;
    SimSoundCard card;
    SimLoopback loopback;
    // Frame logs and previews; null when the configuration asks for neither.
    std::unique_ptr<SimOutputWriter> writer;
    SimObservers observers;
    SimFrameClock clocks;
    SimBufferQueue buffers;
};
