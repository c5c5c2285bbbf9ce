// RecordHead: one of the two record heads of a recording port (recA, recB).
// RecordFile prepares a new clip's file in the storage folder (MxfWriter:
// the format, the lead-in that makes a prepared file a readable one-frame
// clip, the room kept on disk).
//
// A new RecordFile releases the file prepared before (its trailer is written
// so it stays a complete clip); so does ReleaseFile and the destructor. A
// file that cannot be prepared is removed again: a half-written file would
// show up in the catalogue as a clip. An existing file is never overwritten.
//
// Recording. Record arms the head: from then on the port's capture thread
// hands it every captured picture with its frame of sound (PutFrame), which
// only copies them into a free slot of a fixed pool and queues the slot
// (CaptureSlots); the head's encoder thread (started by Record, joined by
// Stop, ReleaseFile, RecordFile and the destructor) writes the file anew
// from the first recorded frame (the lead-in goes), encodes and muxes each
// queued frame, flushes it to disk (a crash leaves every frame written so
// far readable) and, when the requested number of frames has been captured
// or Stop ends the recording, writes the trailer and index and closes the
// file. When the pool is exhausted the frame is dropped and counted; the
// capture thread never waits. When the disk cannot take the next frame and
// the file's end (a full disk), the recording ends there with a complete
// file of the frames written; a write that fails all the same ends it too,
// and what is on disk is finished as far as the disk allows.
//
// Threads: RecordFile, Record, Stop and ReleaseFile are called by the thread
// that runs the port's commands, one at a time; PutFrame by the capture
// thread only; State, ReadyToCue and the counters may be read from any
// thread. The encoder thread reports the end of a recording through the
// device's ReportRecordEnded and a first dropped frame through
// ReportRecordDropped, holding no lock of the head.
//
// No lock of its own: the slot queue has its lock (CaptureSlots); the
// writer is used by one thread at a time (the command thread while no
// encoder thread runs, else the encoder thread).
#pragma once

#include "media/CaptureSlots.h"
#include "media/MxfWriter.h"
#include "shell/Utility.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class MediaDevice;

typedef enum tag_RecordheadState {
    rh_NotCued = 0,
    rh_CueInProgress = 1,
    rh_Cued = 2,
    rh_Paused = 3,
    rh_Record = 4,
} RecordheadState;

class RecordHead {
public:
    static constexpr int kAudioStreams = MxfWriter::kAudioStreams;

    // The device gives the picture and audio format; it must outlive the head.
    RecordHead(MediaDevice* sPort, int index);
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
    // `startTimecode`: the timecode of the clip's first frame (MxfWriter::Create).
    bool RecordFile(std::string& filePath, int64_t dur, const std::string& startTimecode = std::string());
    // Starts recording the prepared file with the next frame PutFrame gets.
    // False unless the head is rh_Cued (or the pool cannot be had).
    bool Record();
    // The capture thread's hand-off: one picture in the device layout and its
    // frame of interleaved device audio, `samples` sample frames (the frame's
    // count of the device's sound cadence). Never blocks. False when the head
    // takes no frames (not recording, or the requested duration is complete).
    bool PutFrame(const uint8_t* picture, const uint8_t* audio, uint32_t samples);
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

    // Frames the queue between the capture and the encoder holds.
    static constexpr int kQueueFrames = CaptureSlots::kSlots;

    // How a recording ended, as the device is told.
    enum RecordEnd { re_Complete = 0, re_Stopped = 1, re_DiskFull = 2, re_Failed = 3 };

private:
    // ---- recording (encoder thread) ----
    void EncoderThread();
    void EncodeLoop();
    // Writes the frames the capture queues until it ends; 0 or the write
    // error that ended the recording early. `noRoom`: AVERROR(ENOSPC) when
    // it ended because the disk had no room left for the next frame.
    int WriteQueued(int err, int& noRoom);
    // Logs the frames dropped so far, at most once a period.
    void ReportDrops(int64_t& reported, std::chrono::steady_clock::time_point& last);
    // Logs how the recording went and tells the device how it ended.
    void ReportEnd(int err);
    // The capture is over (duration reached or Stop): wakes the encoder.
    void EndCapture();
    // Joins the encoder thread, if any.
    void JoinEncoder();

    MediaDevice* sPort;
    int recHeadIndex;
    std::atomic<RecordheadState> state{rh_NotCued};
    MxfWriter writer;
    std::string filePath;
    int64_t durFrames = 0;

    // ---- recording ----
    CaptureSlots slots;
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
