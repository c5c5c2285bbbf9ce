// PlayHead: plays one clip file into one channel (a MediaDevice). It has no clock:
// the channel's device thread pulls one picture (GetVideoPicture) and one
// frame's worth of audio (GetAudioFrame) per output frame. Behind that, per
// loaded clip, a read thread demuxes and cues, a video thread decodes
// pictures and an audio thread decodes up to four audio streams in lock step.
//
// Thread safety: every public operation may be called from any thread. The
// channel learns of a completed cue through ReportCueDone and of a cue that
// cannot succeed through ReportCueFailed (each exactly once per cue, on the
// clip's read thread, readLock not held) and of the end of a clip through
// ReportStreamClosed (on the thread inside GetVideoPicture or GetVideoFrame,
// readLock held).
//
// The device thread's calls (GetVideoPicture, GetAudioFrame, SetToPlay,
// SetToPause, State, IsPaused, Duration) never wait for the file or a
// decoder, and wait for readLock a few milliseconds at most: when the lock is
// busy or the media is late the picture is held and the sound is silence for
// that frame, and a SetToPlay or SetToPause is recorded and carried out by
// the next holder of the lock (the next delivery, the end of the cue) or by
// the current holder as it lets go; the latest request wins.
//
// The end of a clip (its last picture, or its end mark) is found on the
// device thread inside GetVideoPicture: the head then delivers nothing more
// (no picture, silence), reads ph_NotCued and calls ReportStreamClosed, but
// keeps the clip's threads and memory. After ReportStreamClosed the owner
// calls Stop() off the device thread (or LoadFile, or destroys the head),
// which frees them.
// Closing a clip waits for its read thread, so a channel must not Stop or
// reload a playhead while holding a lock its ReportCueDone takes.
//
// Lock order inside the media engine: readLock, then one queue's mutex
// (PacketQueue::mutex or FrameQueue::mutex, never two at once); logMtx last.
// ClipOpen::mtx and ClipDemux::mtx are leaves, taken with no other lock held.
//
// The clip file is opened (ClipOpen) and read (ClipDemux) on detached
// threads that share ownership of it: a file system that hangs holds up
// those threads only, never a Stop, a LoadFile or the end of the head.
#pragma once

#include "media/Channel_Definitions.h"
#include "media/Decoder.h"
#include "media/FrameQueue.h"
#include "media/HeadLock.h"
#include "media/PacketQueue.h"
#include "media/SharedPicture.h"
#include "media/VideoState.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class MediaDevice;
class PictureFit;
struct ClipOpen;
struct ReadLoopState;

class PlayHead {
public:
    enum PlayheadState {
        ph_NotCued = 0,
        ph_CueInProgress = 1,
        ph_Cued = 2,
        ph_Paused = 3,
        ph_Playback = 4,
    };

    PlayHead(MediaDevice* device, int index);
    ~PlayHead();
    PlayHead(const PlayHead&) = delete;
    PlayHead& operator=(const PlayHead&) = delete;

    PlayheadState State() const { return state.load(); }
    // True unless the head is paused or playing.
    bool ReadyToCue() const;
    // A clip is loaded and paused. Never waits.
    bool IsPaused();

    // Starts cueing `filePath` from `startTc` for `durationTc` microseconds (0:
    // from the beginning / to the end). True when the read thread started.
    bool LoadFile(const std::string& filePath, int64_t startTc, int64_t durationTc);
    void SetToPlay();
    void SetToPause();
    // Closes the loaded clip (also one that ended on air); never reports.
    // Waits for the clip's threads: not for the device thread.
    void Stop();
    // Seeks to `tc` microseconds. What was read from the old position is
    // dropped and the head goes on with the picture at `tc`, found as a cue
    // finds its start frame (and reported as a cue's completion); a playing
    // head holds its picture, with silence, until that picture is ready.
    // With reCue the head is cued again (its channel takes the new still);
    // without, it keeps its transport state.
    bool GoToTime(int64_t tc, bool reCue);
    // Moves the end point to `microSec` microseconds.
    bool UpdateEndTime(int64_t microSec);
    // Variable speed: from the picture on air, the n-th picture delivered
    // after this call is the clip's frame floor(first + n * speed), so slow
    // speeds repeat pictures and fast ones leave pictures out; the sound is
    // silence. A negative speed plays backwards (PlayHeadReverse.cpp): the
    // frames before the one on air are decoded a window at a time, from the
    // key frame before each window, and handed out in reverse; it starts once
    // the first window is decoded, and stops on the clip's first frame. 0
    // returns to the normal cadence; from reverse, the head then seeks the
    // frame after the one on air (holding the picture until it has it).
    // Waits for readLock when it leaves reverse: not for the device thread.
    void SetSpeed(double speed);
    // The speed set by SetSpeed (0: normal play).
    double Speed() const { return variSpeed.load(); }
    // The time in seconds of the last picture delivered; NaN before the
    // first of the loaded clip. Never waits.
    double LastPictureTime() const { return lastShownPts.load(); }
    // The time in seconds the last cue or seek looks for. Never waits.
    double CuePoint() const { return cuePointPts.load(); }
    // Seconds between the start and the end point; 0.0 without an end point.
    // Never waits.
    double Duration();

    // Writes the next picture (UYVY at the device's size, `pitch` bytes a line)
    // and returns its time in seconds, or -1.0 when no new picture was written.
    double GetVideoFrame(uint8_t* pixels, int pitch);
    // The same without a copy: `picture` refers to the next picture where the
    // decoder side made it (empty when there is none, as GetVideoFrame's -1.0).
    double GetVideoPicture(SharedPicture& picture);
    // True when the last GetVideoFrame or GetVideoPicture gave no picture
    // because the playing clip's next one was not ready in time (its decoder
    // or its file fell behind, or delivery could not have the lock): the
    // output repeats a picture it should not have. False after a picture,
    // and when no new picture was due (paused, ended, holding for a seek, a
    // clip slower than the channel). For the delivering thread.
    bool PictureLate() const { return pictureLate.load(std::memory_order_relaxed); }
    // Fills `len` bytes of interleaved device-format audio (silence while
    // paused); `stream` may be null to consume without writing. Returns the
    // bytes produced; 0 (buffer untouched) for a clip without audio.
    int GetAudioFrame(uint8_t* stream, int len);
    // True when the next GetAudioFrame finds decoded sound waiting (or will
    // never get any: no clip, no audio, the sound ended, paused). A device
    // thread paced by its device never needs it; a caller that pulls faster
    // than real time waits on it to stand for that pacing.
    bool SoundReady();

    // For tests: run on the read thread just before a cue is judged complete
    // or failed (readLock not held), so that a test can act at that moment.
    // Set it while no clip is loaded.
    void SetCueHook(std::function<void()> hook) { cueHook = std::move(hook); }
    // For tests: run on the thread that opens a clip file, before it opens
    // it (standing for a file system that hangs). Set it while no clip is
    // loaded.
    void SetOpenHook(std::function<void()> hook) { openHook = std::move(hook); }
    // For tests: run on the thread that reads a clip file, before each read
    // (standing for a read that hangs mid-play). Set it while no clip is
    // loaded.
    void SetReadHook(std::function<void()> hook) { readHook = std::move(hook); }
    // For tests: run on the read thread inside each pass of the cue checks
    // with readLock held (standing for a cue that holds it long). Set it
    // while no clip is loaded.
    void SetCueCheckHook(std::function<void()> hook) { cueCheckHook = std::move(hook); }
    // For tests: holds the lock delivery shares with transport and cueing,
    // as a long transport call would, until the returned lock is dropped.
    // Take it on a thread other than the delivering one.
    std::unique_lock<std::recursive_mutex> HoldDeliveryLock() { return std::unique_lock<std::recursive_mutex>(readLock.Raw()); }

    void toggle_pause();
    void stream_toggle_pause();

    // ---- Pipeline building blocks: used by the playhead's own threads, public
    // so that the queue rules can be exercised on their own.
    static int packet_queue_init(PacketQueue* q);
    static void packet_queue_start(PacketQueue* q);
    static int packet_queue_put(PacketQueue* q, AVPacket* pkt);
    static int packet_queue_put_private(PacketQueue* q, AVPacket* pkt);
    static int packet_queue_put_nullpacket(PacketQueue* q, AVPacket* pkt, int stream_index);
    static int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block, int* serial);
    static void packet_queue_flush(PacketQueue* q);
    static void packet_queue_abort(PacketQueue* q);
    static void packet_queue_destroy(PacketQueue* q);

    static int frame_queue_init(FrameQueue* f, PacketQueue* pktq, int max_size, int keep_last);
    static Frame* frame_queue_peek(FrameQueue* f);
    static Frame* frame_queue_peek_last(FrameQueue* f);
    static Frame* frame_queue_peek_writable(FrameQueue* f);
    static Frame* frame_queue_peek_readable(FrameQueue* f);
    static void frame_queue_push(FrameQueue* f);
    static void frame_queue_next(FrameQueue* f);
    static int frame_queue_nb_remaining(FrameQueue* f);
    static void frame_queue_signal(FrameQueue* f);
    static void frame_queue_unref_item(Frame* vp);
    static void frame_queue_destroy(FrameQueue* f);

    static int decoder_init(Decoder* d, AVCodecContext* avctx, PacketQueue* queue,
                            std::condition_variable* empty_queue_cond);
    static int decoder_start(Decoder* d, int (*fn)(void*), const char* thread_name, void* arg);
    int decoder_decode_frame(Decoder* d, AVFrame* frame, AVSubtitle* sub);
    static void decoder_abort(Decoder* d, FrameQueue* fq);
    static void decoder_destroy(Decoder* d);

private:
    // Opens files ahead of their cue exactly as a cue opens them.
    friend class PreparedClips;
    using ReadLock = std::unique_lock<HeadLock>;

    // ---- clip open (PlayHeadClipOpen.cpp)
    bool stream_open(const char* filename, const AVInputFormat* iformat);
    void stream_close();
    int stream_component_open(int stream_index);
    void stream_component_close(int stream_index);
    // Opens the decoder queues of one audio stream into slot curStreamIndex.
    int open_audio_slot(AVStream* st, AVCodecContext* avctx);
    // Chooses the streams of the opened file, sets the audio format and
    // opens the decoders, under readLock. False when nothing can be played.
    bool choose_streams();
    // Opens every selected audio stream; a stream that cannot be opened is
    // dropped from the selection.
    void open_audio_streams();
    // The open of a clip file, on a thread of its own (see ClipOpen).
    static void open_clip(std::shared_ptr<ClipOpen> job);
    static AVFormatContext* open_clip_file(ClipOpen& job, std::string& error);
    // The clip's file as PreparedClips opened it ahead of the cue, or null.
    AVFormatContext* take_prepared();
    static int clip_open_interrupt(void* ctx);
    static int is_realtime(AVFormatContext* s);
    static AVDictionary** setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts);
    static AVDictionary* filter_codec_opts(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s,
                                           AVStream* st, const AVCodec* codec);

    // ---- reader (PlayHeadReader.cpp)
    static int read_thread(void* arg);
    int read_thread_local();
    // Starts the open of the file and waits for it; the opened file, or null
    // (cue_error says why).
    AVFormatContext* read_wait_for_open();
    // Everything between the open and the first read; false when the clip
    // cannot be played.
    bool read_prepare(AVFormatContext* ic, ReadLoopState& rs);
    int read_loop(ReadLoopState& rs);
    // Carries out the pending seek; false when the loop must end.
    bool read_seek();
    // Queues an attached picture once; false when it cannot be referenced.
    bool queue_attachments(AVPacket* pkt);
    bool read_ahead_full();
    enum CueStep { cueStep_Waiting, cueStep_Done, cueStep_Stop };
    // One pass of the cue checks; cueStep_Stop ends the loop (the cue failed,
    // or the clip is being closed).
    CueStep read_cue_step();
    // Everything decoded was delivered and nothing more will come.
    bool read_played_out();
    // Takes the next packet from the demux and routes it; false when the
    // loop must end.
    bool read_packet(ReadLoopState& rs);
    bool read_failed(ReadLoopState& rs, int err);
    void route_packet(ReadLoopState& rs);
    int audio_queue_size();
    bool audio_streams_finished();
    int put_audio_stream_packet(int stream_index, AVPacket* pkt);
    // Queues end-of-stream packets into every open packet queue.
    void queue_end_packets(AVPacket* pkt);
    // Waits `ms` on continue_read_thread (woken early by a starving decoder).
    void read_wait(std::mutex& waitMutex, int ms);
    // Takes readLock; on the clip's own read thread it gives up (false) once
    // the clip is being closed, because stream_close holds readLock while it
    // joins that thread.
    bool lock_read(ReadLock& lk);
    // True on the read thread of this playhead's loaded clip.
    bool on_read_thread() const;

    // ---- cue check (PlayHeadCueCheck.cpp)
    enum CueProgress { cue_Waiting, cue_Done, cue_Failed };
    // The cue checks, run under readLock. On cue_Failed `why` says why.
    CueProgress cue_checks(std::string& why);
    CueProgress cue_video_ready(std::string& why);
    bool cue_audio_ready();
    // The read thread gives up the pending cue: the head is left not cued
    // and the channel hears of it once. False when no cue was pending (or
    // the clip is being closed, which never reports).
    bool fail_cue(const std::string& why);

    // ---- video decoder (PlayHeadVideoDecoder.cpp)
    static int video_thread(void* arg);
    int video_thread_local();
    // Converts one decoded picture for the device and queues it for
    // delivery; false once the queue is aborted.
    bool push_picture(PictureFit& fit, AVFrame* frame, double pts, double duration);

    // ---- audio decoder (PlayHeadAudioDecoder.cpp)
    static int audio_thread(void* arg);
    int audio_thread_local();

    // ---- transport (PlayHead.cpp)
    enum TransportWish { wish_None = 0, wish_Play, wish_Pause };
    // Records `wish` and carries it out if readLock can be had within the
    // device thread's bound; otherwise its next holder does.
    void request_transport(TransportWish wish);
    // Carries out the recorded wish, if any; readLock held.
    void apply_transport_wish();
    void play_now();
    void pause_now();
    // A clip is loaded and has not ended; readLock held.
    bool clip_live() const { return clip && !clip->ended; }
    // The clip ended on air: from now on it delivers nothing and waits for
    // its owner to close it; readLock held, on the delivering thread.
    void end_clip();
    void note_duration() { clipDuration = end_pts > start_pts ? end_pts - start_pts : 0.0; }

    // ---- delivery (PlayHead.cpp)
    // Delivery's hold on readLock: a short wait, never for a whole cue or close.
    bool lock_delivery(ReadLock& lk);
    double take_video(uint8_t* pixels, int pitch, SharedPicture* shared);
    double video_upload(uint8_t* pixels, int pitch, SharedPicture* shared);
    // The picture after the next one to show; null when none is queued yet.
    static Frame* next_picture(FrameQueue* f);
    // Next frame of an audio sample queue with the current serial, waited
    // for at most until `deadline`; null when none can come in time.
    Frame* audio_slot_frame(int slot, std::chrono::steady_clock::time_point deadline);
    int audio_decode_frame(std::chrono::steady_clock::time_point deadline);
    // Silence for (at most a block of) `missing` samples of a hole in the
    // sound; returns its bytes, as audio_decode_frame does.
    int audio_gap_silence(int64_t missing);
    Frame* audio_set_entry(std::chrono::steady_clock::time_point deadline);
    int audio_convert_slot(int slot, AVFrame* frame);
    bool video_ended();
    // Delivery at a variable speed (see SetSpeed); readLock held, clip
    // playing. Returns what take_video returns.
    double take_vari(VideoState* vs, double speed, uint8_t* pixels, int pitch, SharedPicture* shared);

    // ---- reverse play (PlayHeadReverse.cpp), all with readLock held
    // Pictures of frames [lo, hi) decoded for reverse play, by frame index.
    struct ReverseWindow {
        int64_t lo = 0;
        int64_t hi = 0;
        bool asked = false;      // its seek was asked
        bool complete = false;   // every picture of it that can come has come
        int serialAtAsk = 0;     // pictures of this serial predate its seek
        std::vector<std::pair<int64_t, AVFrame*>> pictures;   // owned references, ascending
    };
    double take_reverse(VideoState* vs, double speed, uint8_t* pixels, int pitch, SharedPicture* shared);
    // Asks the read thread for frames [lo, hi) into `w` (seek to the key
    // frame at or before lo, queues flushed).
    void reverse_ask(ReverseWindow& w, int64_t lo, int64_t hi);
    // Moves decoded pictures from the picture queue into the window being
    // filled; never waits.
    void reverse_collect();
    void reverse_release(ReverseWindow& w);
    void reverse_reset();
    // Seeks `tc` microseconds as a cue finds its frame, the transport state
    // left alone; `report`: the completion is reported as a cue's.
    void seek_to(int64_t tc, bool report);
    // Copies or refers to a decoded device-layout picture (video_upload's
    // work); its time, or -1.0 when it cannot be delivered.
    double upload_frame(const AVFrame* frame, double pts, uint8_t* pixels, int pitch, SharedPicture* shared);
    // Drops decoded sound that lies before `pts` (the sound of pictures a
    // variable speed left out); readLock held.
    void audio_skip_to(double pts);
    bool audio_slot_ended(int slot);

    // Settings and state, in the order of the playhead's design. The flags
    // read across threads are atomics; the rest is guarded by readLock or
    // belongs to the read thread, as noted in VideoState.h.
    MediaDevice* svDev;
    int playHeadIndex;
    int video_disable = 0;
    int audio_disable = 0;
    int subtitle_disable = 1;
    int mix_audio = 1;
    VideoState* clip = nullptr;
    AVDictionary* format_opts = nullptr;
    AVDictionary* codec_opts = nullptr;
    const char** wanted_stream_spec = nullptr;   // AVMEDIA_TYPE_NB entries, all null
    int64_t start_time = AV_NOPTS_VALUE;
    int64_t duration = AV_NOPTS_VALUE;
    int genpts = 0;
    int fast = 0;
    int lowres = 0;
    int decoder_reorder_pts = -1;
    int autoexit = 1;
    int loop = 1;
    int infinite_buffer = -1;
    const char* audio_codec_name = nullptr;
    const char* subtitle_codec_name = nullptr;
    const char* video_codec_name = nullptr;
    int find_stream_info = 1;
    std::atomic<PlayheadState> state{ph_NotCued};
    std::atomic<bool> waitForCue{false};   // cleared only by the read thread
    // The state when the pending cue began: its completion turns that state
    // (never play) into ph_Cued, and leaves alone one the channel set since.
    PlayheadState cueFromState = ph_CueInProgress;
    // A seek of a playing head is under way: delivery holds the picture on
    // air until the new position's first picture is found (waitForCue
    // cleared), since what is queued may still be the old position's.
    bool seekHold = false;
    bool videoReady = false;
    bool audioReady = false;
    double start_pts = 0.0;
    double end_pts = -1.0;
    // The transport request the device thread could not carry out at once
    // (TransportWish); the latest wins.
    std::atomic<int> transportWish{wish_None};
    // Mirrors of what transport set, for the calls that must never wait.
    std::atomic<bool> clipPaused{false};    // a live clip is loaded and paused
    std::atomic<double> clipDuration{0.0};  // Duration()
    std::atomic<double> lastShownPts{NAN};  // LastPictureTime()
    std::atomic<double> cuePointPts{0.0};   // CuePoint()
    // Variable speed (SetSpeed) and its generation, bumped on every change so
    // that delivery starts a new cadence from the picture on air.
    std::atomic<double> variSpeed{0.0};
    std::atomic<unsigned> variGen{0};
    // Delivery's side of the cadence (readLock): the generation it follows,
    // the frame index it counts from and the pictures delivered since.
    unsigned variSeen = 0;
    int64_t variBase = 0;
    int64_t variCount = 0;
    // Reverse play (readLock): the window being shown and the one before it;
    // whether the cadence has started; the clip's first frame time (its
    // start mark); whether the next seek flushes for a reverse window; and
    // whether the pending cue's completion is reported to the channel.
    ReverseWindow revCur, revNext;
    bool revStarted = false;
    double markInPts = 0.0;
    bool reverseFlush = false;
    bool reportCue = true;
    // Serialises delivery, transport, seeking, the cue checks and teardown:
    // guards `clip` (the pointer and the clip's consumer side), cueFromState, start_pts,
    // end_pts, waitForCue, videoReady, audioReady. Recursive because
    // GetVideoFrame closes the clip and the channel's ReportStreamClosed may
    // call back. The read thread only ever try-locks it, so that it can give
    // up when its clip is being closed; the device thread waits for it only
    // briefly (lock_delivery), and leaves what it cannot do to the next holder
    // (HeadLock).
    HeadLock readLock;
    // A frame delivery could not serve because readLock stayed busy, so that
    // picture and sound still advance together. Set and read by the
    // delivering thread without readLock; a new cue clears them.
    std::atomic<bool> pictureLockedOut{false};   // this frame's picture was held
    std::atomic<bool> pictureLate{false};        // PictureLate(); written by delivery alone
    std::atomic<int64_t> soundLockedOut{0};      // bytes of sound owed for frames whose picture went on
    std::function<void()> cueHook;   // see SetCueHook
    std::function<void()> cueCheckHook;   // see SetCueCheckHook
    std::function<void()> openHook;  // see SetOpenHook
    std::function<void()> readHook;  // see SetReadHook
};
