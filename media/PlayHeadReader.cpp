// The playhead's reader: the read thread, which waits for its clip's file to
// open, has the streams chosen, then reads packets into the packet queues up
// to the read-ahead limit, carries out seeks, runs the cue checks and marks
// the end of the input.

#include "media/PlayHead.h"

#include "media/ClipDemux.h"
#include "media/ClipFileChecks.h"
#include "media/ClipOpen.h"
#include "media/ReadLoopState.h"
#include "shell/ThreadBody.h"

#include "media/MediaDevice.h"
#include "media/PreparedClips.h"
#include "shell/Log.h"
#include "shell/Utility.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace {

// Read-ahead limit over all packet queues of a clip. Big enough to hold the
// stretch between a seek point and the cue point of long-GOP material.
constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
// How often the read thread, waiting for its clip to open, looks whether the
// clip is being closed.
constexpr auto kOpenWaitSlice = std::chrono::milliseconds(10);
// The read thread's idle wait, in milliseconds: short enough to keep up with
// a decoder, long enough not to spin.
constexpr int kReadWaitMs = 10;
// How often the read thread retries readLock while delivery holds it.
constexpr int kLockRetryMs = 1;
// Consecutive read failures (one per idle wait) after which a file that keeps
// failing without reaching its end is treated as ended where it broke.
constexpr int kMaxReadFailures = 100;
// A file whose pictures end this many seconds before the length its header
// states was cut short (in transfer, or while it played).
constexpr double kCutSlack = 0.5;

// The playhead whose read thread runs on this thread, if any.
thread_local PlayHead* tlsReadThreadOwner = nullptr;

}  // namespace

// ------------------------------------------------------------------ utilities

bool PlayHead::on_read_thread() const { return tlsReadThreadOwner == this; }

bool PlayHead::lock_read(ReadLock& lk)
{
    if (!on_read_thread()) {
        lk.lock();
        return true;
    }
    // `clip` cannot go away under its own read thread: stream_close joins it first.
    while (!lk.try_lock()) {
        if (clip && clip->abort_request) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    return true;
}

void PlayHead::read_wait(std::mutex& waitMutex, int ms)
{
    std::unique_lock<std::mutex> lk(waitMutex);
    clip->continue_read_thread->wait_for(lk, std::chrono::milliseconds(ms));
}

int PlayHead::audio_queue_size()
{
    int size = 0;
    for (int i = 0; i < clip->nb_audStreams; i++) size += clip->audQueues[i]->size;
    return size;
}

bool PlayHead::audio_streams_finished()
{
    for (int i = 0; i < clip->nb_audStreams; i++) {
        if (clip->audDecoders[i]->finished != clip->audQueues[i]->serial) return false;
    }
    return true;
}

int PlayHead::put_audio_stream_packet(int stream_index, AVPacket* pkt)
{
    for (int i = 0; i < clip->nb_audStreams; i++) {
        if (clip->audStreamsId[i] == stream_index) {
            packet_queue_put(clip->audQueues[i], pkt);
            return 1;
        }
    }
    return 0;
}

void PlayHead::queue_end_packets(AVPacket* pkt)
{
    VideoState* vs = clip;
    if (vs->video_stream >= 0) packet_queue_put_nullpacket(&vs->videoq, pkt, vs->video_stream);
    for (int i = 0; i < vs->nb_audStreams; i++)
        packet_queue_put_nullpacket(vs->audQueues[i], pkt, vs->audStreamsId[i]);
    if (vs->subtitle_stream >= 0) packet_queue_put_nullpacket(&vs->subtitleq, pkt, vs->subtitle_stream);
}

// ----------------------------------------------------------------- read thread

int PlayHead::read_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    tlsReadThreadOwner = ph;
    NameThisThread("ph-read");
    const int ret = RunThreadBody("PlayHead::read_thread", [ph] { return ph->read_thread_local(); });
    // A read thread that ends with its cue pending ends the cue too.
    VideoState* vs = ph->clip;
    ph->fail_cue(vs->cue_error.empty() ? "the clip cannot be read" : vs->cue_error);
    vs->setup_done = true;
    tlsReadThreadOwner = nullptr;
    return ret;
}

int PlayHead::read_thread_local()
{
    ReadLoopState rs;
    rs.pkt = av_packet_alloc();
    if (!rs.pkt) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate packet.\n", svDev->portNum, playHeadIndex);
        return AVERROR(ENOMEM);
    }
    AVFormatContext* ic = read_wait_for_open();
    if (!ic || !read_prepare(ic, rs)) return -1;
    return read_loop(rs);
}

AVFormatContext* PlayHead::read_wait_for_open()
{
    VideoState* vs = clip;
    const int port = svDev->portNum;
    // The file is opened and its streams are found on a thread of the
    // open's own: a file on a hung mount can block stat, open or the first
    // reads for as long as the mount hangs, and a Stop, a new LoadFile or the
    // end of the playhead must not wait for that. When the clip is closed
    // meanwhile the open is abandoned; its thread frees what it opened once
    // it returns.
    std::shared_ptr<ClipOpen> job = vs->clip_open;
    if (AVFormatContext* ic = take_prepared()) return ic;
    job->filename = vs->filename;
    job->iformat = vs->iformat;
    job->port = port;
    job->headIndex = playHeadIndex;
    job->findStreamInfo = find_stream_info != 0;
    job->hook = openHook;
    if (av_dict_copy(&job->formatOpts, format_opts, 0) < 0 || av_dict_copy(&job->codecOpts, codec_opts, 0) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not copy the open options.\n", port, playHeadIndex);
        return nullptr;
    }
    try {
        std::thread(open_clip, job).detach();
    } catch (const std::exception& e) {
        MsgToLog(L_ERROR, "Port %i:%i : cannot start the open of %s: %s\n", port, playHeadIndex, vs->filename,
                 e.what());
        return nullptr;
    }
    AVFormatContext* ic = nullptr;
    {
        std::unique_lock<std::mutex> lk(job->mtx);
        while (!job->done && !vs->abort_request) job->doneCv.wait_for(lk, kOpenWaitSlice);
        if (!job->done) {
            job->abandoned = 1;
            vs->cue_error = "the clip was closed while it was being opened";
            return nullptr;
        }
        ic = job->ic;
        job->ic = nullptr;
        if (!ic) {
            vs->cue_error = job->error;
            return nullptr;
        }
    }
    // From here the file is read on the demux's own thread, which owns it: a
    // read that hangs holds up no close of the clip.
    vs->demux->Adopt(ic);
    vs->demux->SetReadHook(readHook);
    vs->demux->KeepAlive(job);
    return ic;
}

AVFormatContext* PlayHead::take_prepared()
{
    VideoState* vs = clip;
    PreparedClips* cache = PreparedClips::Installed();
    // A prepared file was opened with the default options: a head told to
    // open otherwise, or whose open a test holds up, opens its own.
    if (!cache || vs->iformat || format_opts || codec_opts || !find_stream_info || openHook) return nullptr;
    std::shared_ptr<ClipOpen> ready = cache->Take(vs->filename);
    if (!ready) return nullptr;
    AVFormatContext* ic = nullptr;
    {
        std::lock_guard<std::mutex> lk(ready->mtx);
        ic = ready->ic;
        ready->ic = nullptr;
    }
    if (!ic) return nullptr;
    ready->adopter = vs->clip_open;
    MsgToLog(L_DEBUG, "Port %i:%i : %s was prepared: cued without a new open.\n", svDev->portNum, playHeadIndex,
             vs->filename);
    vs->demux->Adopt(ic);
    vs->demux->SetReadHook(readHook);
    vs->demux->KeepAlive(ready);
    return ic;
}

bool PlayHead::read_prepare(AVFormatContext* ic, ReadLoopState& rs)
{
    VideoState* vs = clip;
    vs->ic = ic;
    if (IsStillPicture(ic->iformat)) {
        // A single picture opens as a stream of one frame, yet it is no clip.
        MsgToLog(L_ERROR, "Port %i:%i : %s: a %s picture, not a clip.\n", svDev->portNum, playHeadIndex,
                 vs->filename, ic->iformat->name);
        vs->cue_error = "not a clip";
        return false;
    }
    if (genpts) ic->flags |= AVFMT_FLAG_GENPTS;

    if (ic->pb) ic->pb->eof_reached = 0;

    if (start_time != AV_NOPTS_VALUE) {
        int64_t timestamp = start_time;
        if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
        vs->demux->SeekFirst(timestamp);   // the demux's first act, before it reads
    }

    vs->realtime = is_realtime(ic);
    if (!choose_streams()) return false;

    // What the loop needs of the file from here, taken while no one else
    // reads it: the demux thread owns it from its start.
    rs.statedSeconds = ic->duration != AV_NOPTS_VALUE ? double(ic->duration) / AV_TIME_BASE : 0.0;
    rs.streamFacts.resize(ic->nb_streams);
    for (unsigned int i = 0; i < ic->nb_streams; i++)
        rs.streamFacts[i] = {ic->streams[i]->time_base, ic->streams[i]->start_time, ic->streams[i]->disposition};
    if (!ClipDemux::Start(vs->demux)) {
        vs->cue_error = "the clip cannot be read";
        return false;
    }
    vs->demux_started = true;
    return true;
}

int PlayHead::read_loop(ReadLoopState& rs)
{
    VideoState* vs = clip;
    for (;;) {
        // A clip that ended on air needs nothing more read: it waits for its
        // owner to close it.
        if (vs->abort_request || vs->ended) return 0;
        // Pausing the input only matters to network streams, never opened here.
        vs->last_paused = vs->paused;

        if (vs->seek_req && !read_seek()) return 0;
        if (vs->queue_attachments_req && !queue_attachments(rs.pkt)) return 0;

        const bool full = read_ahead_full();
        // The cue checks run once the read-ahead is full, and also once the
        // whole input is read: a short clip or a short range must be cued on
        // its start frame as well.
        if (waitForCue && (full || vs->eof)) {
            const CueStep step = read_cue_step();
            if (step == cueStep_Stop) return 0;
            if (step == cueStep_Done) continue;
        }
        if (full) {
            read_wait(rs.waitMutex, kReadWaitMs);
            continue;
        }

        if (read_played_out()) {
            if (loop != 1 && (!loop || --loop)) {
                int r;
                if (!vs->demux->Seek(INT64_MIN, start_time != AV_NOPTS_VALUE ? start_time : 0, INT64_MAX, 0,
                                     vs->abort_request, &r))
                    return 0;
            } else if (autoexit) {
                return AVERROR_EOF;
            }
        }

        if (!read_packet(rs)) return 0;
    }
}

bool PlayHead::read_seek()
{
    VideoState* vs = clip;
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;
    const int64_t seek_target = vs->seek_pos;
    const int64_t seek_min = vs->seek_rel > 0 ? seek_target - vs->seek_rel + 2 : INT64_MIN;
    const int64_t seek_max = vs->seek_rel < 0 ? seek_target - vs->seek_rel - 2 : INT64_MAX;
    // A request made while this one is under way is taken next.
    vs->seek_req = 0;
    const bool flushForReverse = reverseFlush;
    reverseFlush = false;
    lk.unlock();
    // The demux seeks between its reads; a hung read holds this wait, never
    // a lock, and a close ends it.
    int ret = 0;
    if (!vs->demux->Seek(seek_min, seek_target, seek_max, vs->seek_flags, vs->abort_request, &ret)) return false;
    if (!lock_read(lk)) return false;
    if (ret < 0) {
        MsgToLog(L_ERROR, "Port %i:%i :%s: error while seeking.\n", svDev->portNum, playHeadIndex, vs->ic->url);
    } else if (waitForCue || flushForReverse) {
        for (int i = 0; i < vs->nb_audStreams; i++) packet_queue_flush(vs->audQueues[i]);
        if (vs->subtitle_stream >= 0) packet_queue_flush(&vs->subtitleq);
        if (vs->video_stream >= 0) packet_queue_flush(&vs->videoq);
        // Audio left over from the old position must not follow the new cue.
        vs->audio_buf = nullptr;
        vs->audio_buf_size = 0;
        vs->audio_buf_index = 0;
        vs->audio_debt = 0;
        soundLockedOut = 0;
    }
    vs->eof = 0;
    return true;
}

bool PlayHead::queue_attachments(AVPacket* pkt)
{
    VideoState* vs = clip;
    if (vs->video_st && (vs->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        if (av_packet_ref(pkt, &vs->video_st->attached_pic) < 0) return false;
        packet_queue_put(&vs->videoq, pkt);
        packet_queue_put_nullpacket(&vs->videoq, pkt, vs->video_stream);
    }
    vs->queue_attachments_req = 0;
    return true;
}

bool PlayHead::read_ahead_full()
{
    VideoState* vs = clip;
    return infinite_buffer < 1 && audio_queue_size() + vs->videoq.size + vs->subtitleq.size > MAX_QUEUE_SIZE;
}

PlayHead::CueStep PlayHead::read_cue_step()
{
    VideoState* vs = clip;
    if (cueHook) cueHook();
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return cueStep_Stop;
    // A clip that ended on air while its cue was pending reports nothing more.
    if (vs->ended) return cueStep_Stop;
    if (cueCheckHook) cueCheckHook();
    // A seek asked since the loop looked is carried out first: the pictures
    // queued now may be the old position's, and one of them must not
    // complete the cue ahead of the seek's flush.
    const CueProgress progress = waitForCue && !vs->seek_req ? cue_checks(vs->cue_error) : cue_Waiting;
    if (progress == cue_Failed) return cueStep_Stop;   // reported on the way out
    if (progress != cue_Done) return cueStep_Waiting;
    waitForCue = false;
    // The channel may have played or paused the clip meanwhile: the
    // transport's state is not the cue's to overwrite.
    PlayheadState from = cueFromState;
    if (from != ph_Playback) state.compare_exchange_strong(from, ph_Cued);
    if (vs->eof)
        MsgToLog(L_DEBUG, "Port %i:%i : EOF - CUE DONE: %s\n", svDev->portNum, playHeadIndex, vs->filename);
    else
        MsgToLog(L_DEBUG, "Port %i:%i : CUE DONE: %s\n", svDev->portNum, playHeadIndex, vs->filename);
    // A seek the head made for itself (leaving reverse play) is no cue.
    const bool report = reportCue;
    reportCue = true;
    lk.unlock();
    if (report) svDev->ReportCueDone(playHeadIndex);
    return cueStep_Done;
}

bool PlayHead::read_played_out()
{
    VideoState* vs = clip;
    // With audio, resSampQ is the one stream's sample queue or the set queue.
    // Reverse play seeks back for more: its input is never played out.
    return !vs->paused && !(variSpeed.load() < 0) &&
           (vs->nb_audStreams == 0 || (audio_streams_finished() && frame_queue_nb_remaining(&vs->resSampQ) == 0)) &&
           (!vs->video_st ||
            (vs->viddec.finished == vs->videoq.serial && frame_queue_nb_remaining(&vs->pictq) == 0));
}

bool PlayHead::read_packet(ReadLoopState& rs)
{
    VideoState* vs = clip;
    // Waits at most one idle wait: a read that hangs leaves the loop free to
    // answer a close.
    const int ret = vs->demux->Take(rs.pkt, kReadWaitMs);
    if (ret == 0) return true;
    if (ret < 0) return read_failed(rs, ret);
    vs->eof = 0;
    rs.readFailures = 0;
    route_packet(rs);
    return true;
}

bool PlayHead::read_failed(ReadLoopState& rs, int err)
{
    VideoState* vs = clip;
    const int port = svDev->portNum;
    bool atEnd = err == AVERROR_EOF || vs->demux->AtEnd();
    if (!atEnd && !vs->eof && ++rs.readFailures >= kMaxReadFailures) {
        print_error(port, playHeadIndex, vs->filename, err);
        atEnd = true;
    }
    if (atEnd && !vs->eof) {
        queue_end_packets(rs.pkt);
        vs->eof = 1;
        // The header's length against what the file really held.
        const double stated = rs.statedSeconds;
        if (!rs.cutLogged && rs.lastVideoTime >= 0 && stated > 0 && rs.lastVideoTime + kCutSlack < stated) {
            MsgToLog(L_WARN,
                     "Port %i:%i : %s ends at %0.3f s, before its stated length of %0.3f s: the file is cut short.\n",
                     port, playHeadIndex, vs->filename, rs.lastVideoTime, stated);
            rs.cutLogged = true;
        }
    }
    if (vs->demux->IoError()) return false;
    read_wait(rs.waitMutex, kReadWaitMs);
    // A read that failed short of the end is tried again (a file still being
    // written); the end stays the end until a seek.
    if (!atEnd) vs->demux->Retry();
    return true;
}

void PlayHead::route_packet(ReadLoopState& rs)
{
    VideoState* vs = clip;
    AVPacket* pkt = rs.pkt;
    if (pkt->stream_index < 0 || size_t(pkt->stream_index) >= rs.streamFacts.size()) {
        av_packet_unref(pkt);   // a stream that appeared mid-file: none of ours
        return;
    }
    const ReadLoopState::StreamFacts& pst = rs.streamFacts[size_t(pkt->stream_index)];
    if (pkt->stream_index == vs->video_stream) {
        int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
            double end = double(ts + std::max<int64_t>(pkt->duration, 0)) * av_q2d(pst.time_base);
            rs.lastVideoTime = std::max(rs.lastVideoTime, end);
        }
    }
    const int64_t stream_start_time = pst.start_time;
    const int64_t pkt_ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    const bool pkt_in_play_range =
        duration == AV_NOPTS_VALUE ||
        double(pkt_ts - (stream_start_time != AV_NOPTS_VALUE ? stream_start_time : 0)) * av_q2d(pst.time_base) -
                double(start_time != AV_NOPTS_VALUE ? start_time : 0) / 1000000 <=
            double(duration) / 1000000;
    if (!pkt_in_play_range) {
        av_packet_unref(pkt);
    } else if (pkt->stream_index == vs->video_stream && !(pst.disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        packet_queue_put(&vs->videoq, pkt);
    } else if (pkt->stream_index == vs->subtitle_stream) {
        packet_queue_put(&vs->subtitleq, pkt);
    } else if (!put_audio_stream_packet(pkt->stream_index, pkt)) {
        av_packet_unref(pkt);
    }
}
