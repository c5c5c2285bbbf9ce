#include "channels/OutputLoop.h"

#include "shell/ThreadBody.h"
#include "shell/Log.h"
#include "shell/Utility.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Wall-clock time in 100 ns units since 1970-01-01 UTC (the Quarn time base).
uint64_t WallNow100ns()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(double(tv.tv_sec) * 10000000.0 + double(tv.tv_usec) * 10.0);
}

// Who a fault line is about: the loop's prefix, with the device node when
// the prefix does not name it ("VDCPSignalPort 1: /dev/video0: ").
std::string FaultPrefix(const std::string& prefix, const std::string& node)
{
    if (node.empty() || prefix.find(node) != std::string::npos) return prefix;
    return prefix + node + ": ";
}

}  // namespace

OutputLoop::OutputLoop(SelvoDev& d, FrameSource& s, std::string logPrefix)
    : dev(d), source(s), prefix(std::move(logPrefix)), faults(FaultPrefix(prefix, d.vidDevName))
{
    const double rate = dev.frameRate > 0.0 ? dev.frameRate : 25.0;
    periodNs = int64_t(std::llround(1e9 / rate));
}

int64_t OutputLoop::FreedAtNs(const v4l2_buffer& buf, int64_t dequeuedNs) const
{
    if (buf.timestamp.tv_sec == 0 && buf.timestamp.tv_usec == 0) return dequeuedNs;
    // The timestamp is the start of the buffer's last period on air; it came
    // free when the next period began. A stamp that does not fit (another
    // clock, a stale buffer) is not trusted.
    const int64_t back = (int64_t(buf.timestamp.tv_sec) * 1000000 + buf.timestamp.tv_usec) * 1000 + periodNs;
    const int64_t late = dequeuedNs - back;
    if (late >= 0 && late < int64_t(buffers) * periodNs) return back;
    return dequeuedNs;
}

bool OutputLoop::WaitForBuffer(v4l2_buffer& buf, const std::atomic<bool>& keepGoing,
                               const std::function<void()>& rest)
{
    while (keepGoing) {
        const int r = dev.WaitAndDequeue(buf, kSelectTimeoutMs);
        if (r == 1) return true;
        if (r == 0) {
            MsgToLog(L_ERROR, "%sSELECT timeout\n", prefix.c_str());
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) MsgToLog(L_ERROR, "%sVIDIOC_DQBUF error: %i\n", prefix.c_str(), errno);
        rest();
    }
    return false;
}

bool OutputLoop::TakeGuarded(OutputFrame& frame, const std::string& where)
{
    bool taken = false;
    failed = !RunThreadBody(where.c_str(), [&] { taken = source.TakeFrame(frame); });
    if (!failed) return taken;
    // What a failed take left behind is not sent: the picture on air holds,
    // with silence.
    frame.picture.Reset();
    frame.idle = false;
    if (frame.audio) memset(frame.audio, 0, frame.audioBytes);
    return false;
}

void OutputLoop::Run(const std::atomic<bool>& keepGoing, const std::function<void()>& rest)
{
    const char* pre = prefix.c_str();
    MsgToLog(L_DEBUG, "%sMain Playback Thread started.\n", pre);
    // The loop is the output's device thread: on a loaded machine an ordinary
    // thread can lose the processor for several frame periods.
    dev.RaiseDevicePriority();
    const std::string where = "OutputLoop(" + dev.vidDevName + ")";
    const size_t pictureBytes = dev.PictureBytes();
    // Each frame carries its count of the sound cadence (1602, 1601, ... at
    // 29.97), counted over every frame the loop sends, whatever the source
    // gives (a clip, a still, the idle picture, silence), so that the
    // device's sound clock gets exactly sampleRate samples a second.
    const SoundCadence cadence = dev.Cadence();
    uint64_t soundFrame = 0;
    std::vector<uint8_t> audio(size_t(cadence.MaxSamples()) * dev.sampleSize, 0);
    std::vector<SvBuffer> bufList;
    const bool ahead = source.TakePacing() == FrameSource::Pacing::Ahead;

    // The picture on air (the one queued last): the idle picture, which the
    // device's buffers start with too, until the source gives one; a frame
    // without a new picture queues it once more. Pictures go from the source
    // to the device by reference: read in place by a device that can, else
    // copied into its buffer, once either way.
    const uint8_t idleLuma = source.IdleLuma();
    SharedPicture idle = dev.SolidPicture(idleLuma);
    SharedPicture shown = idle;

    buffers = dev.PrepareDevice(bufList, unsigned(pictureBytes), true, idleLuma);
    if (buffers > 0) {
        source.OutputStarted(buffers);
        // The buffers queued at the start go on air first, silent: the loop's
        // first frame is the device's period `buffers`, and its sound takes
        // that period's count, so each frame's sound lines up with its picture.
        soundFrame = buffers;
        // With ahead pacing a picture taken now goes into the next buffer to
        // come back and is queued behind the others: on air `buffers` frame
        // periods after the previous buffer came free.
        uint64_t lastFreeWall = WallNow100ns();
        const uint64_t period100ns = uint64_t(periodNs / 100);
        while (keepGoing) {
            const bool turnDone = RunThreadBody(where.c_str(), [&] {
                OutputFrame frame;
                const uint32_t samples = cadence.SamplesOf(soundFrame);
                frame.audio = audio.data();
                frame.audioBytes = size_t(samples) * dev.sampleSize;

                // ---- take (ahead): for the buffer that comes back next
                if (ahead) {
                    frame.onAirAt = lastFreeWall + uint64_t(buffers) * period100ns;
                    if (!TakeGuarded(frame, where)) {
                        if (failed) rest();   // a source that throws does not spin the loop
                        return;
                    }
                }

                // ---- output: wait for a free buffer
                v4l2_buffer buf;
                const uint64_t repeatsBefore = dev.stats->StreamRepeats();
                if (!WaitForBuffer(buf, keepGoing, rest)) return;
                const int64_t dequeuedNs = MonotonicNs();
                faults.Note(OnAirFaultLog::OutputLate, dev.stats->StreamRepeats() - repeatsBefore, dequeuedNs);
                const uint64_t dequeuedWall = WallNow100ns();
                const int64_t freedNs = FreedAtNs(buf, dequeuedNs);
                lastFreeWall = dequeuedWall - uint64_t((dequeuedNs - freedNs) / 100);
                if (buf.index >= bufList.size())
                    MsgToLog(L_ERROR, "%sOutput buffer %u is out of queue\n", pre, buf.index);

                // ---- take (when a buffer is free): for this buffer
                // A source with nothing to give here, or that failed, still
                // gives the buffer back with the picture on air.
                if (!ahead) TakeGuarded(frame, where);

                // ---- convert: what this buffer carries
                if (frame.idle) {
                    if (idle) shown = idle;
                } else if (frame.picture) {
                    shown = std::move(frame.picture);
                } else if (frame.late) {
                    faults.Note(OnAirFaultLog::PictureNotReady, 1, dequeuedNs);
                }

                // ---- output: the picture to the video device, the sound to the PCM
                if (dev.QueuePicture(buf, bufList, shown, pictureBytes))
                    dev.stats->NoteLateness(MonotonicNs() - freedNs);
                else
                    MsgToLog(L_ERROR, "%sVIDIOC_QBUF error: %i\n", pre, errno);
                const uint64_t underrunsBefore = dev.stats->AudioUnderruns();
                dev.WriteAudioFrame(audio.data(), samples);
                ++soundFrame;
                const int64_t outNs = MonotonicNs();
                faults.Note(OnAirFaultLog::AudioUnderrun, dev.stats->AudioUnderruns() - underrunsBefore, outNs);
                faults.Tick(outNs);
                rest();
            });
            // One bad turn does not take the channel off air: after a rest the
            // next turn goes on with the device.
            if (!turnDone) rest();
        }
    }
    faults.Flush(MonotonicNs());
    dev.CleanDevice(bufList);
    buffers = 0;
    MsgToLog(L_DEBUG, "%sMain Playback Thread terminated.\n", pre);
}
