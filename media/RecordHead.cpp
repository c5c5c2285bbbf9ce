#include "media/RecordHead.h"

#include "media/MediaDevice.h"
#include "media/ErrMsg.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"

#include <system_error>

namespace {

// How often the encoder thread looks up from its queue, at the least: the
// drop report goes out once a second even while no frame comes.
constexpr auto kDropReportPeriod = std::chrono::seconds(1);

int64_t NsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

RecordHead::RecordHead(MediaDevice* dev, int index) : sPort(dev), recHeadIndex(index), writer(dev, index) {}

RecordHead::~RecordHead() { ReleaseFile(); }

bool RecordHead::ReadyToCue() const
{
    RecordheadState s = state;
    return s != rh_Paused && s != rh_Record;
}

void RecordHead::ReleaseFile()
{
    Stop();
    writer.Release();
    filePath.clear();
    durFrames = 0;
    state = rh_NotCued;
}

bool RecordHead::RecordFile(std::string& path, int64_t dur, const std::string& startTimecode)
{
    if (path.empty()) return false;
    ReleaseFile();
    state = rh_CueInProgress;
    filePath = path;
    durFrames = dur;
    if (!writer.Create(path, startTimecode)) {
        state = rh_NotCued;
        return false;
    }
    state = rh_Cued;
    return true;
}

bool RecordHead::Record()
{
    if (state != rh_Cued || !writer.IsOpen() || encoder.joinable()) return false;
    const int port = sPort->portNum;
    if (!slots.Reset(sPort->PictureBytes(), sPort->MaxAudioBytesPerFrame(), sPort->sampleSize)) {
        MsgToLog(L_ERROR, "Port %i:%i : No memory for the recording queue of '%s'.\n", port, recHeadIndex,
                 filePath.c_str());
        return false;
    }
    captured = 0;
    dropped = 0;
    written = 0;
    encodeNs = 0;
    firstOnDiskMs = -1;
    firstCaptureNs = -1;
    recordStart = std::chrono::steady_clock::now();
    stopRequested = false;
    state = rh_Record;
    try {
        encoder = std::thread(&RecordHead::EncoderThread, this);
    } catch (const std::system_error& e) {
        state = rh_Cued;
        MsgToLog(L_ERROR, "Port %i:%i : Cannot start the encoder of '%s': %s.\n", port, recHeadIndex,
                 filePath.c_str(), e.what());
        return false;
    }
    capturing = true;
    MsgToLog(L_DEBUG, "Port %i:%i : recording '%s' started.\n", port, recHeadIndex, filePath.c_str());
    return true;
}

bool RecordHead::PutFrame(const uint8_t* picture, const uint8_t* audio, uint32_t samples)
{
    // `putting` tells EndCapture on another thread that a frame is on its way
    // into the queue; it waits for it before it calls the capture ended.
    ++putting;
    if (!capturing) {
        --putting;
        return false;
    }
    const int64_t n = ++captured;
    if (n == 1) firstCaptureNs = NsSince(recordStart);
    if (!slots.Put(picture, audio, samples)) ++dropped;
    --putting;
    if (durFrames > 0 && n >= durFrames) {
        // The requested duration is complete with this frame.
        capturing = false;
        slots.End();
    }
    return true;
}

void RecordHead::EndCapture()
{
    capturing = false;
    // A PutFrame that saw the capture still on finishes its copy first (one
    // picture's memcpy); it never waits for anything, so neither does this.
    while (putting > 0) std::this_thread::yield();
    slots.End();
}

void RecordHead::JoinEncoder()
{
    if (encoder.joinable()) encoder.join();
}

bool RecordHead::Stop()
{
    if (!encoder.joinable()) return false;
    stopRequested = true;
    EndCapture();
    JoinEncoder();
    return true;
}

// ---- encoder thread ----

void RecordHead::EncoderThread() { RunThreadBody("RecordHead::EncoderThread", [this] { EncodeLoop(); }); }

void RecordHead::EncodeLoop()
{
    NameThisThread("rec-encode");
    // The file is written again from its start: the lead-in was there only
    // for as long as nothing was recorded.
    int err = writer.Restart();
    if (err < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Cannot start recording '%s': %s.\n", int(sPort->portNum), recHeadIndex,
                 filePath.c_str(), ErrMsg(err).c_str());
        EndCapture();
    }
    int noRoom = 0;
    err = WriteQueued(err, noRoom);
    // Out of room, the file is still whole: it is finished as any other,
    // with the pictures the encoder holds back, and the recording reported
    // as cut short by a full disk.
    err = writer.Finish(err);
    ReportEnd(err < 0 ? err : noRoom);
}

int RecordHead::WriteQueued(int err, int& noRoom)
{
    const int port = sPort->portNum;
    int64_t droppedReported = 0;
    auto lastReport = std::chrono::steady_clock::now() - kDropReportPeriod;
    for (;;) {
        bool ended = false;
        const int slot = slots.Take(std::chrono::duration_cast<std::chrono::milliseconds>(kDropReportPeriod), ended);
        if (slot >= 0 && err >= 0 && noRoom >= 0) {
            // The disk must take this frame and the file's end: else the
            // recording ends here, with a file that is complete.
            noRoom = writer.ReserveRoom();
            if (noRoom >= 0) {
                const auto start = std::chrono::steady_clock::now();
                const CaptureSlots::Frame& f = slots.At(slot);
                err = writer.WriteFrame(f.picture.data(), f.audio.data(), f.samples);
                encodeNs += NsSince(start);
            }
            const int stop = noRoom < 0 ? noRoom : err;
            if (stop >= 0) {
                if (++written == 1) firstOnDiskMs = double(NsSince(recordStart)) / 1e6;
            } else {
                MsgToLog(L_ERROR, "Port %i:%i : Recording '%s' stopped after %lld frames: %s.\n", port, recHeadIndex,
                         filePath.c_str(), (long long)written.load(), ErrMsg(stop).c_str());
                EndCapture();   // the queue is emptied without encoding
            }
        }
        if (slot >= 0) slots.Give(slot);
        ReportDrops(droppedReported, lastReport);
        if (ended) break;
    }
    // Drops since the last report are logged with the end.
    return err;
}

void RecordHead::ReportDrops(int64_t& reported, std::chrono::steady_clock::time_point& last)
{
    const int64_t d = dropped;
    const auto now = std::chrono::steady_clock::now();
    if (d <= reported || now - last < kDropReportPeriod) return;
    MsgToLog(L_ERROR, "Port %i:%i : Recording '%s': the encoder falls behind, %lld frames dropped so far.\n",
             int(sPort->portNum), recHeadIndex, filePath.c_str(), (long long)d);
    if (reported == 0) sPort->ReportRecordDropped(recHeadIndex);
    reported = d;
    last = now;
}

void RecordHead::ReportEnd(int err)
{
    const int port = sPort->portNum;
    RecordEnd how = stopRequested ? re_Stopped : re_Complete;
    if (err < 0) how = MxfWriter::IsDiskFull(err) ? re_DiskFull : re_Failed;
    if (err < 0)
        MsgToLog(L_ERROR, "Port %i:%i : Recording '%s' cut short: %lld frames of %lld written, %lld dropped (%s).\n",
                 port, recHeadIndex, filePath.c_str(), (long long)written.load(), (long long)captured.load(),
                 (long long)dropped.load(), ErrMsg(err).c_str());
    else
        MsgToLog(L_DEBUG,
                 "Port %i:%i : Recording '%s' finished: %lld frames written, %lld dropped, encoded at %.2fx real "
                 "time, first frame captured %.1f ms and on disk %.1f ms after Record.\n",
                 port, recHeadIndex, filePath.c_str(), (long long)written.load(), (long long)dropped.load(),
                 encodeNs > 0 ? double(written) * 1e9 / (sPort->frameRate * double(encodeNs)) : 0.0,
                 double(firstCaptureNs) / 1e6, firstOnDiskMs);
    if (err >= 0 && dropped > 0)
        MsgToLog(L_ERROR, "Port %i:%i : Recording '%s': %lld of %lld captured frames dropped in all.\n", port,
                 recHeadIndex, filePath.c_str(), (long long)dropped.load(), (long long)captured.load());
    capturing = false;
    state = rh_NotCued;
    sPort->ReportRecordEnded(recHeadIndex, how);
}
