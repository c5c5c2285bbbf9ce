// RecordHead: one of the two record heads of a recording port (recA, recB).
// RecordFile prepares a new clip's file in the storage folder: MXF OP1a with
// one MPEG-2 4:2:2 video stream in the XDCAM HD422 manner (yuv422p, 50 Mb/s
// constant bit rate, GOP 12, at most 2 B-frames, interlaced coding on an
// interlaced device) and four mono PCM 24-bit 48 kHz audio streams, opens
// the encoders and the converters from the device's UYVY pictures and
// samples, and writes the header to disk.
//
// FFmpeg's OP1a muxer puts the header partition on disk only together with
// the first edit unit, so a prepared file starts with one lead-in edit unit:
// a black picture and silence on the four tracks. The file is then a
// readable one-frame clip, whatever happens next.
//
// A new RecordFile releases the file prepared before (its trailer is written
// so it stays a complete clip); so does ReleaseFile and the destructor. A
// file that cannot be prepared is removed again: a half-written file would
// show up in the catalogue as a clip. An existing file is never overwritten.
//
// Threads: RecordFile, Stop and ReleaseFile are called by the thread that
// runs the port's commands, one at a time; State and ReadyToCue may be read
// from any thread.
#pragma once

#include "channels/OutputStream.h"
#include "shell/Utility.h"

#include <atomic>
#include <cstdint>
#include <string>

class SelvoDev;

typedef enum tag_RecordheadState {
    rh_NotCued = 0,
    rh_CueInProgress = 1,
    rh_Cued = 2,
    rh_Paused = 3,
    rh_Record = 4,
} RecordheadState;

class RecordHead {
public:
    static constexpr int kAudioStreams = 4;

    // The device gives the picture and audio format; it must outlive the head.
    RecordHead(SelvoDev* sPort, int index);
    ~RecordHead();
    RecordHead(const RecordHead&) = delete;
    RecordHead& operator=(const RecordHead&) = delete;

    RecordheadState State() const { return state; }
    // False while the head records or holds a paused recording.
    bool ReadyToCue() const;

    // Prepares `filePath` for a recording of `dur` frames (kept for the
    // recording; the file holds the lead-in only). True: the file exists with
    // its header and the head is rh_Cued. False: logged, no file left behind
    // (unless one existed before, which is left untouched), rh_NotCued.
    bool RecordFile(std::string& filePath, int64_t dur);
    // Ends a recording in progress. The head never records yet, so there is
    // nothing to end: false, and a prepared file stays prepared.
    bool Stop();
    // Writes the trailer of the prepared file, closes it and frees every
    // FFmpeg object of it. The head goes back to rh_NotCued.
    void ReleaseFile();

    const std::string& FilePath() const { return filePath; }
    int64_t DurationFrames() const { return durFrames; }

    // A record duration in frames. The timecode counts frames at the device
    // rate truncated to a whole number (29 a second at 29.97).
    static int TimecodeToFrames(cTime dur, double frameRate);

private:
    bool add_stream(OutputStream* ost, AVFormatContext* oc, const AVCodec** codec, AVCodecID codec_id);
    bool open_video(AVFormatContext* oc, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg);
    bool open_audio(AVFormatContext* oc, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg);
    AVFrame* alloc_picture(AVPixelFormat pix_fmt, int width, int height);
    AVFrame* alloc_audio_frame(AVSampleFormat sample_fmt, const AVChannelLayout* layout, int sample_rate,
                               int nb_samples);

    // Encoder settings of the video stream, shared by the stream's encoder and
    // the one-off encoder of the lead-in picture.
    void SetVideoEncoder(AVCodecContext* c) const;
    // Converts one device picture (UYVY, the device layout) into video_st.frame.
    bool ConvertPicture(const uint8_t* uyvy);
    // Writes the lead-in edit unit, which makes the muxer put the header on
    // disk. 0 or an FFmpeg error code.
    int WriteLeadIn();
    // Writes one encoded packet (in `encTimeBase`) of `ost` and unrefs it.
    int WritePacket(OutputStream* ost, AVPacket* pkt, AVRational encTimeBase);
    // Frees everything; removes the file when this head created it and `removeFile`.
    void FreeAll(bool removeFile);

    SelvoDev* sPort;
    int recHeadIndex;
    std::atomic<RecordheadState> state{rh_NotCued};
    OutputStream video_st;
    OutputStream audio_st[kAudioStreams];
    std::string filePath;
    int64_t durFrames = 0;
    AVFormatContext* oc = nullptr;
    const AVCodec* video_codec = nullptr;
    const AVCodec* audio_codec = nullptr;
    AVDictionary* opt = nullptr;   // options for the encoders and the muxer; none
    AVRational frameRate{0, 1};    // the device's rate as a fraction
    bool headerWritten = false;    // the muxer's header is written: release writes the trailer
    bool createdFile = false;      // the file at filePath is ours to remove on failure
};
