// FrameLogReader: reads a frame log (FrameLogRecord) one record at a time,
// so that a log of hours on air costs no more memory than one record.
//
// A log that is still being written may end in part of a record: Next stops
// before it and TrailingBytes says how much there was.
//
// Not thread-safe: one reader per thread.
#pragma once

#include "board/FrameLogRecord.h"

#include <cstdio>
#include <string>

class FrameLogReader {
public:
    FrameLogReader() = default;
    ~FrameLogReader();
    FrameLogReader(const FrameLogReader&) = delete;
    FrameLogReader& operator=(const FrameLogReader&) = delete;

    // False, with the reason in Error(), when the file cannot be opened.
    bool Open(const std::string& path);
    // The next whole record. False at the end of the file, and on a read
    // error, which Error() then names.
    bool Next(FrameLogRecord& record);
    // The bytes after the last whole record, once Next has returned false.
    size_t TrailingBytes() const { return trailing; }
    // Empty unless opening or reading failed.
    const std::string& Error() const { return error; }

private:
    FILE* file = nullptr;
    std::string path;
    std::string error;
    size_t trailing = 0;
};
