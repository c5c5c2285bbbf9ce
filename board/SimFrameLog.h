// SimFrameLog: the simulated board's as-run record of one output, and the
// picture and sound measures it holds. Internal to board/.
//
// One record per frame period, laid out as FrameLogRecord says.
//
// Used by the board's writer thread only (SimOutputWriter); no lock. Appends
// go to a user-space buffer; the file is written at least once a second (of
// on-air time) and at Close.
#pragma once

#include "board/FrameLogRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class SimFrameLog {
public:
    static constexpr size_t kRecordBytes = FrameLogRecord::kBytes;
    static constexpr int kThumbWidth = FrameLogRecord::kThumbWidth;
    static constexpr int kThumbHeight = FrameLogRecord::kThumbHeight;
    static constexpr uint32_t kFlagRepeat = FrameLogRecord::kFlagRepeat;
    static constexpr uint32_t kFlagAudioOff = FrameLogRecord::kFlagAudioOff;

    SimFrameLog() = default;
    ~SimFrameLog();
    SimFrameLog(const SimFrameLog&) = delete;
    SimFrameLog& operator=(const SimFrameLog&) = delete;

    // Creates (or empties) the file; false, logged, when it cannot.
    bool Open(const std::string& path);
    void Append(uint64_t period, uint64_t timeNs, uint32_t flags, const float rms[4],
                const uint8_t thumb[kThumbWidth * kThumbHeight]);
    // Writes what is buffered and closes the file.
    void Close();

    // Mean luma (rounded) of each cell of the grid over a UYVY picture.
    static void Thumbnail(const uint8_t* uyvy, int width, int lines, uint8_t thumb[kThumbWidth * kThumbHeight]);
    // RMS of each of the first four channels of interleaved S32 audio.
    static void Rms(const int32_t* audio, size_t frames, unsigned channels, float rms[4]);

private:
    void Fail(const char* what);

    FILE* file = nullptr;
    std::string path;
    char buffer[64 * 1024];
    uint64_t lastFlushNs = 0;
    bool flushedOnce = false;
};
