#include "board/FrameLogReader.h"

#include <cerrno>
#include <cstring>

FrameLogReader::~FrameLogReader()
{
    if (file) fclose(file);
}

bool FrameLogReader::Open(const std::string& p)
{
    if (file) fclose(file);
    path = p;
    error.clear();
    trailing = 0;
    file = fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool FrameLogReader::Next(FrameLogRecord& record)
{
    if (!file) return false;
    uint8_t raw[FrameLogRecord::kBytes];
    const size_t got = fread(raw, 1, sizeof(raw), file);
    if (got == sizeof(raw)) {
        record = FrameLogRecord::Decode(raw);
        return true;
    }
    if (ferror(file)) error = "cannot read " + path + ": " + strerror(errno);
    trailing = got;
    fclose(file);
    file = nullptr;
    return false;
}
