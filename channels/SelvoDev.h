// SelvoDev: the base of every channel that drives one video channel of the
// board: a V4L2 node (output for playout, capture for recording) and the
// ALSA PCM device of the same board channel. It opens and configures both,
// maps, queues and streams the video buffers, and closes everything again;
// the derived class runs the device thread that moves the frames.
//
// Device media layout: pictures are packed UYVY 4:2:2, 2 * fWidth bytes a
// line, fHeight lines when isProgressive, else 2 * fHeight lines; audio is
// interleaved sample frames of sampleSize bytes (sChannels channels,
// audioFormat, sampleRate), each picture's count of the frame rate's sound
// cadence (MediaDevice::Cadence); samplesPerFrame is the PCM period.
//
// No lock: OpenDevice/CloseDevice run while no device thread runs;
// PrepareDevice/CleanDevice run on the device thread. The fields set by
// OpenDevice are read by the device and playhead threads while open.
#pragma once

#include <alsa/asoundlib.h>
#include <linux/videodev2.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/DeviceSnapshot.h"
#include "channels/DeviceStats.h"
#include "media/MediaDevice.h"
#include "media/SharedPicture.h"

// One streaming buffer of the video device.
struct SvBuffer {
    int index;       // V4L2 buffer index
    void* start;     // start of the mapping; null for a user pointer buffer
    size_t length;   // length of the mapping, as the device reported it
};

class SelvoDev : public MediaDevice {
public:
    SelvoDev();
    ~SelvoDev() override;

    // The status page's look at the channel (DeviceRegistry, its lock held):
    // fills `s` from the channel's state, each of its locks held for a copy
    // only; false when the channel is not open. Any thread.
    virtual bool DescribeState(DeviceSnapshot& s) { (void)s; return false; }

    bool OpenDevice(const char* name, bool isInput);
    bool AudioSetup();
    // Every buffer it lists holds at least imgBuffSize bytes. Asks for four
    // buffers and queues every one it gets. Returns how many went to the
    // device (0: failed).
    // With `inPlace` (an output) the device is asked to read the pictures
    // where they lie (V4L2 user pointers) and, when it can, PicturesInPlace()
    // says so and the buffers are not mapped (start null): pictures then go
    // to it only as SharedPicture. A device that cannot gets mapped buffers
    // as without it. Every buffer starts holding a flat picture of
    // `blankLuma` (nominal black by default): what an output shows for the
    // periods before its first picture, never the green of zeroed UYVY.
    size_t PrepareDevice(std::vector<SvBuffer>& bufList, unsigned int imgBuffSize, bool inPlace = false,
                         uint8_t blankLuma = 0x10);
    bool CleanDevice(std::vector<SvBuffer>& bufList);
    void CloseDevice();

    // The device thread's three steps, shared by every loop that drives the
    // device (call them on the device thread only).
    //
    // Waits up to `timeoutMs` for a buffer the device gives back (select for
    // reading on an input, for writing on an output) and dequeues it into
    // `buf`. 1: dequeued; 0: the wait timed out; -1: select was interrupted or
    // VIDIOC_DQBUF failed, errno tells why (EAGAIN: none ready yet). A select
    // failure other than EINTR still tries the dequeue, as a device may answer
    // it all the same.
    int WaitAndDequeue(v4l2_buffer& buf, int timeoutMs);
    // Queues a dequeued buffer again. With a picture, first copies `bytes` of
    // it into the buffer's mapping (when its index is one of `bufList`; no
    // copy when `picture` is that mapping) and sets bytes used. False when
    // VIDIOC_QBUF fails (errno set).
    // Not for a device that reads pictures in place (false, EINVAL), except
    // with no picture.
    bool QueuePicture(v4l2_buffer& buf, const std::vector<SvBuffer>& bufList, const uint8_t* picture, size_t bytes);
    // The same for a picture held by reference. In place, the device reads
    // `picture` itself and keeps a reference to it until the buffer comes
    // back (or streaming ends); otherwise it is copied as above.
    bool QueuePicture(v4l2_buffer& buf, const std::vector<SvBuffer>& bufList, const SharedPicture& picture,
                      size_t bytes);
    // The device reads queued pictures where they lie (PrepareDevice).
    bool PicturesInPlace() const { return memoryType == V4L2_MEMORY_USERPTR; }
    // A picture of one grey level `luma` (UYVY, U and V 128) at the
    // device's size: white is 235, black 16. Empty when out of memory.
    SharedPicture SolidPicture(uint8_t luma) const;
    // Writes one frame of audio: `frames` sample frames, the frame's count
    // of the sound cadence (Cadence()). After an underrun (-EPIPE) the PCM
    // is prepared again and the frame written once more, so the sound comes
    // back. Returns what the last writei returned.
    snd_pcm_sframes_t WriteAudioFrame(const void* audio, snd_pcm_uframes_t frames);
    // Reads the sound of one captured frame (`frames` sample frames, its
    // count of the cadence) without waiting; what the device has not
    // delivered yet is silence. After an overrun (-EPIPE) the PCM is
    // prepared and started again. Returns the sample frames read (0 when
    // none were ready).
    snd_pcm_sframes_t ReadAudioFrame(void* audio, snd_pcm_uframes_t frames);

    bool isOpened = false;
    std::string vidDevName;
    bool isInput = false;
    int portDesc = -1;
    int bufType = -1;
    bool streamOn = false;
    snd_pcm_t* audioDev = nullptr;
    snd_pcm_hw_params_t* audioHwParams = nullptr;
    snd_pcm_status_t* audioStatus = nullptr;

    // The counters of the device node (DeviceRegistry); a private set until
    // Publish. Set while no device thread runs.
    std::shared_ptr<DeviceStats> stats = std::make_shared<DeviceStats>();

private:
    // OpenDevice's steps: the V4L2 node with the right capabilities (its
    // descriptor, or -1); its picture format and frame rate; the board's sound
    // card (its index, or -1); the PCM device of the same board channel.
    int OpenVideoNode(const char* name, bool input);
    bool ReadVideoFormat(int fd, const char* name, bool input);
    int FindSoundCard();
    bool OpenSound(const char* name, bool input);
    // Frees the PCM device and its parameter objects; true when a PCM was open.
    bool ReleaseAudio();
    // Requests `count` user pointer buffers and queues a blank picture in
    // each; false (nothing requested) when the device cannot.
    bool PrepareInPlace(std::vector<SvBuffer>& bufList, unsigned count, unsigned int imgBuffSize, uint8_t blankLuma);
    // Fills `bytes` of UYVY with a flat picture of `luma`.
    static void FillSolid(uint8_t* p, size_t bytes, uint8_t luma);
    // Frees the user pointer buffers (REQBUFS 0); false (errno set) when refused.
    bool FreeUserPtrBuffers();
    // Starts streaming the queued `bufList`; returns how many there are (0
    // and the buffers cleaned when the device refuses).
    size_t StartStreaming(std::vector<SvBuffer>& bufList);
    // Counts a queued picture and offers it to the status page's thumbnails.
    void NoteQueued(const uint8_t* picture, size_t bytes);

    // How the buffers were requested (device thread, or no device thread).
    uint32_t memoryType = V4L2_MEMORY_MMAP;
    // In place: the picture each buffer index holds while the device has it.
    std::vector<SharedPicture> inDevice;

    // The output loop is the device thread of an output: it raises its own priority.
    friend class OutputLoop;

protected:
    // The channel is open and whole: the status page may ask it to describe
    // itself, and it counts into its node's counters from now on. Call before
    // the device thread starts.
    void Publish();
    // Before the channel tears down anything DescribeState reads (first thing
    // in a destructor): waits out a snapshot in progress.
    void Withdraw();
    // Real-time round-robin scheduling for the calling device thread, when
    // the system allows it: on a loaded machine an ordinary thread can lose
    // the processor for several frame periods, and the output repeats.
    void RaiseDevicePriority();
};
