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
// Recording. Record arms the head: from then on the port's capture thread
// hands it every captured picture with its frame of sound (PutFrame), which
// only copies them into a free slot of a fixed pool and queues the slot; the
// head's encoder thread (started by Record, joined by Stop, ReleaseFile,
// RecordFile and the destructor) writes the file anew from the first
// recorded frame (the lead-in goes), encodes and muxes each queued frame,
// flushes it to disk (a crash leaves every frame written so far readable)
// and, when the requested number of frames has been captured or Stop ends
// the recording, writes the trailer and index and closes the file. When the
// pool is exhausted the frame is dropped and counted; the capture thread
// never waits. A write that fails (a full disk) ends the recording: what is
// on disk is kept and finished as far as the disk allows.
//
// Threads: RecordFile, Record, Stop and ReleaseFile are called by the thread
// that runs the port's commands, one at a time; PutFrame by the capture
// thread only; State, ReadyToCue and the counters may be read from any
// thread. The encoder thread reports the end of a recording through the
// device's ReportRecordEnded and a first dropped frame through
// ReportRecordDropped, holding no lock of the head.
//
// Lock: queueLock guards the slot lists and captureEnded; it is held only to
// move a slot index, never across a copy, an encode or a write.
#pragma once

#include "channels/OutputStream.h"
#include "shell/Utility.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Starts recording the prepared file with the next frame PutFrame gets.
    // False unless the head is rh_Cued (or the pool cannot be had).
    bool Record();
    // The capture thread's hand-off: one picture in the device layout and its
    // frame of interleaved device audio. Never blocks. False when the head
    // takes no frames (not recording, or the requested duration is complete).
    bool PutFrame(const uint8_t* picture, const uint8_t* audio);
    // Ends a recording in progress and waits until the file is finished:
    // true. Without a recording, false; a prepared file stays prepared.
    bool Stop();
    // Writes the trailer of the prepared file, closes it and frees every
    // FFmpeg object of it. The head goes back to rh_NotCued.
    void ReleaseFile();

    const std::string& FilePath() const { return filePath; }
    int64_t DurationFrames() const { return durFrames; }
    // Of the current or last recording: frames captured (kept or dropped),
    // dropped because the queue was full, and written to the file.
    int64_t FramesCaptured() const { return captured; }
    int64_t FramesDropped() const { return dropped; }
    int64_t FramesWritten() const { return written; }
    // Wall time the encoder thread spent encoding and writing frames, in ns:
    // against the frame period it says how far ahead of real time it runs.
    int64_t EncodeNs() const { return encodeNs; }

    // Frames the queue between the capture and the encoder holds: about half
    // a second at 25 frames a second, enough to ride out a slow disk write or
    // the reopening of the file at the start.
    static constexpr int kQueueFrames = 12;

    // How a recording ended, as the device is told.
    enum RecordEnd { re_Complete = 0, re_Stopped = 1, re_DiskFull = 2, re_Failed = 3 };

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
    // Without `finish` no trailer is written.
    void FreeAll(bool removeFile, bool finish = true);
    // Builds the muxer, the streams and their encoders for filePath and
    // opens the file: a new one it claims (`claim`), or the head's own
    // prepared file, written anew. False: logged.
    bool OpenOutput(bool claim);

    // ---- recording (encoder thread) ----
    void EncoderThread();
    void EncodeLoop();
    // Encodes one captured frame and writes it; 0 or an FFmpeg error code.
    int EncodeFrame(const uint8_t* picture, const uint8_t* audio);
    int EncodeAudio(OutputStream& a, int channel, const uint8_t* audio);
    // Sends `frame` (null: drain) to the encoder of `ost` and writes what comes out.
    int SendAndWrite(OutputStream& ost, AVFrame* frame);
    // The capture is over (duration reached or Stop): wakes the encoder.
    void EndCapture();
    // Joins the encoder thread, if any.
    void JoinEncoder();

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

    // ---- recording ----
    struct CapturedFrame {
        std::vector<uint8_t> picture;   // device layout
        std::vector<uint8_t> audio;     // one frame of interleaved device audio
    };
    std::vector<CapturedFrame> pool;    // kQueueFrames slots, kept between recordings
    std::mutex queueLock;               // guards freeSlots, readySlots, captureEnded
    std::condition_variable queueCv;    // a slot is ready, or the capture ended
    std::vector<int> freeSlots;         // a stack; reserved, never reallocates
    std::vector<int> readySlots;        // a ring of kQueueFrames
    size_t readyHead = 0, readyCount = 0;
    bool captureEnded = false;
    std::atomic<bool> capturing{false};   // PutFrame takes frames
    std::atomic<int> putting{0};          // PutFrame calls under way
    std::atomic<int64_t> captured{0};
    std::atomic<int64_t> dropped{0};
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> encodeNs{0};
    std::chrono::steady_clock::time_point recordStart;   // when Record armed the head
    double firstOnDiskMs = -1;          // encoder thread: Record to the first frame written
    std::atomic<int64_t> firstCaptureNs{-1};   // Record to the first frame PutFrame took
    std::atomic<bool> stopRequested{false};   // Stop, not the duration, ended the capture
    std::thread encoder;                // runs while a recording is written
};
