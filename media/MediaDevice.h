// MediaDevice: what a playhead plays into and a record head records from, as
// the heads see it: the picture and sound layout of one video channel of the
// board, and the reports a head makes back to the channel that owns it. The
// channels' device class (SelvoDev) is one; the heads know nothing more of
// the device, so media/ depends on no folder above it.
//
// Layout: pictures are packed UYVY 4:2:2, 2 * fWidth bytes a line, fHeight
// lines when isProgressive, else 2 * fHeight lines; sound is interleaved
// sample frames of sampleSize bytes (sChannels channels, audioFormat,
// sampleRate), as many with each picture as the frame rate's sound cadence
// gives for it (SoundCadence: 1920 at 25; 1602, 1601, 1602, 1601, 1602 at
// 29.97). samplesPerFrame is the PCM period the device granted, asked for as
// the largest count of the cadence; it is not what every frame carries. The
// fields are set by the device's open, while no head runs, and only read
// while it is open.
#pragma once

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/SoundCadence.h"

class MediaDevice {
public:
    virtual ~MediaDevice() = default;

    // A playhead of this channel finished cueing (called on its read thread).
    virtual void ReportCueDone(int headIndex) = 0;
    // A playhead reached the end of its clip or its mark-out (called on the
    // thread that asked it for a picture, with its readLock held). The head
    // then delivers nothing and keeps its clip until the channel stops it.
    virtual void ReportStreamClosed(int headIndex) = 0;
    // A playhead gave up a cue that cannot succeed: the file does not open,
    // has no usable video, or the start mark lies past the clip's real end
    // (called on its read thread, readLock not held; `reason` says which).
    // A channel that cares marks the cue failed; the default ignores it.
    virtual void ReportCueFailed(int headIndex, const std::string& reason) { (void)headIndex; (void)reason; }
    // A record head's recording has ended (called on its encoder thread,
    // holding no lock of the head); `how` is a RecordHead::RecordEnd.
    virtual void ReportRecordEnded(int headIndex, int how) { (void)headIndex; (void)how; }
    // A record head dropped its first frame of a recording: its encoder
    // falls behind the capture (called on its encoder thread).
    virtual void ReportRecordDropped(int headIndex) { (void)headIndex; }

    uint8_t portNum = 0;
    AVSampleFormat audioFormat = AV_SAMPLE_FMT_NONE;
    int64_t sampleRate = 48000;
    unsigned long samplesPerFrame = 1920;   // the PCM period, an ALSA snd_pcm_uframes_t
    unsigned int sampleSize = 8;
    unsigned int sChannels = 4;
    bool isProgressive = false;
    bool upperFieldFirst = true;
    // V4L2 field order the device reported (interlaced or progressive scan).
    uint32_t fieldOrder = V4L2_FIELD_ANY;
    int64_t fWidth = 1920;
    int64_t fHeight = 1080;
    double frameRate = 25.0;

    // Picture lines in the device layout (fHeight, or twice that).
    int64_t PictureLines() const { return isProgressive ? fHeight : 2 * fHeight; }
    // Bytes of one picture / of one frame of audio in the device layout.
    size_t PictureBytes() const { return size_t(2 * fWidth * PictureLines()); }
    // Bytes of one PCM period (samplesPerFrame sample frames).
    size_t AudioBytesPerFrame() const { return size_t(samplesPerFrame) * sampleSize; }
    // The sound cadence of the device's frame rate and sample rate.
    SoundCadence Cadence() const { return SoundCadence::ForRate(frameRate, uint32_t(sampleRate)); }
    // Bytes of the sound of the largest frame of the cadence: a buffer that
    // holds any one frame's sound.
    size_t MaxAudioBytesPerFrame() const { return size_t(Cadence().MaxSamples()) * sampleSize; }
};
