// MxfWriter: one recorded clip's file (internal to RecordHead). MXF OP1a
// with one MPEG-2 4:2:2 video stream in the XDCAM HD422 manner (yuv422p,
// 50 Mb/s constant bit rate, GOP 12, at most 2 B-frames, interlaced coding
// on an interlaced device) and four mono PCM 24-bit 48 kHz audio streams;
// the encoders and the converters from the device's UYVY pictures and
// interleaved samples.
//
// FFmpeg's OP1a muxer puts the header partition on disk only together with
// the first edit unit, so a prepared file starts with one lead-in edit unit:
// a black picture and silence on the four tracks. The file is then a
// readable one-frame clip, whatever happens next.
//
// Room on disk. While a recording is written the writer keeps disk space
// allocated to the file ahead of what it has written (fallocate, the file's
// size unchanged): room for the next frames and for the trailer with its
// index. When no more can be had, ReserveRoom says so before the disk is
// full, so the recording can end with a complete file; the space not used
// is given back when the file is finished. On a file system that cannot
// allocate ahead, a write that finds the disk full ends the recording
// instead, and the file is finished as far as the disk allows.
//
// Threads: one at a time. RecordHead calls Create and Release on the thread
// that runs the port's commands, and Restart, WriteFrame, ReserveRoom and
// Finish on its encoder thread, which it joins before the next command
// touches the writer.
#pragma once

#include "media/OutputStream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MediaDevice;

class MxfWriter {
public:
    static constexpr int kAudioStreams = 4;
    // Bytes a second of a recording at HD size: its pictures and its four
    // sound tracks (the container's own few bytes left out). What free
    // storage is worth in recording time.
    static int64_t HdBytesPerSecond();

    // The device gives the picture and audio format and the port number of
    // log lines; it must outlive the writer. `headIndex` names the record head.
    MxfWriter(MediaDevice* dev, int headIndex);
    ~MxfWriter();
    MxfWriter(const MxfWriter&) = delete;
    MxfWriter& operator=(const MxfWriter&) = delete;

    // Claims `path` (an existing file is never overwritten), writes the
    // header and the lead-in and flushes them to disk. False: logged, and a
    // file this call created is removed again. `startTimecode` ("HH:MM:SS:FF",
    // ';' before the frames under drop-frame) is the timecode of the clip's
    // first frame, kept in the file's timecode track; empty: 00:00:00:00.
    bool Create(const std::string& path, const std::string& startTimecode = std::string());
    // Writes the prepared file anew from its start for a recording: the
    // lead-in goes. 0 or an FFmpeg error code (logged by the caller).
    int Restart();
    // Makes sure the disk holds room for the next frame and for finishing
    // the file. 0, or AVERROR(ENOSPC) when the room cannot be had: the
    // recording must end now, and Finish will still find its room.
    int ReserveRoom();
    // Encodes one captured frame (a picture in the device layout and its
    // `samples` sample frames of interleaved device audio) and writes it
    // through to disk. The muxer cuts the sound into edit units by the
    // frame rate's sound cadence counted from the file's first frame.
    // 0 or an FFmpeg error code.
    int WriteFrame(const uint8_t* picture, const uint8_t* audio, uint32_t samples);
    // Ends a recording: what the video encoder holds back, the trailer with
    // the index, the file closed, unused room given back. `err` is the
    // recording's error so far; returns it, or the first error finishing.
    int Finish(int err);
    // Finishes the prepared file (trailer written, so it stays a complete
    // clip) and frees every FFmpeg object of it.
    void Release();

    bool IsOpen() const { return oc != nullptr; }
    const std::string& Path() const { return filePath; }
    // Bytes written to the file so far (the muxer's position).
    int64_t Position() const;

    // A disk that is full, or a file that may grow no more.
    static bool IsDiskFull(int err);

    // For tests: runs at the start of each piece of file work ("prepare" in
    // Create, "restart" in Restart, "finish" in Finish) with the file's path, on the thread doing
    // it; it may block, as a slow disk would. Empty: none.
    using FileWorkHook = std::function<void(const char* what, const std::string& path)>;
    static void SetFileWorkHook(FileWorkHook hook);

private:
    bool add_stream(OutputStream* ost, AVFormatContext* oc, const AVCodec** codec, AVCodecID codec_id);
    bool open_video(AVFormatContext* oc, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg);
    bool open_audio(AVFormatContext* oc, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg);
    AVFrame* alloc_picture(AVPixelFormat pix_fmt, int width, int height);
    AVFrame* alloc_audio_frame(AVSampleFormat sample_fmt, const AVChannelLayout* layout, int sample_rate,
                               int nb_samples);

    // Builds the muxer, the streams and their encoders for filePath and
    // opens the file: a new one it claims (`claim`), or the writer's own
    // prepared file, written anew. False: logged.
    bool OpenOutput(bool claim);
    // Encoder settings of the video stream, shared by the stream's encoder and
    // the one-off encoder of the lead-in picture.
    void SetVideoEncoder(AVCodecContext* c) const;
    // Converts one device picture (UYVY, the device layout) into video_st.frame.
    bool ConvertPicture(const uint8_t* uyvy);
    // Writes the lead-in edit unit, which makes the muxer put the header on
    // disk. 0 or an FFmpeg error code.
    int WriteLeadIn();
    int WriteLeadInPicture();
    int WriteLeadInSilence();
    // Writes one encoded packet (in `encTimeBase`) of `ost` and unrefs it.
    int WritePacket(OutputStream* ost, AVPacket* pkt, AVRational encTimeBase);
    int EncodeAudio(OutputStream& a, int channel, const uint8_t* audio, int samples);
    // The sound of the next edit unit: its count of the sound cadence counted
    // from the file's first frame (`out`), made of what waited from earlier
    // frames and the frame's own `samples` (interleaved device audio; null:
    // silence). Valid until the next call.
    const uint8_t* CadencedSound(const uint8_t* audio, uint32_t samples, uint32_t& out);
    // Sends `frame` (null: drain) to the encoder of `ost` and writes what comes out.
    int SendAndWrite(OutputStream& ost, AVFrame* frame);
    // Frees everything; removes the file when this writer created it and
    // `removeFile`. Without `finish` no trailer is written.
    void FreeAll(bool removeFile, bool finish = true);
    // Gives back the room allocated past the end of the file and closes the
    // descriptor that holds it.
    void DropReserve();
    static void RunFileWorkHook(const char* what, const std::string& path);

    MediaDevice* dev;
    int headIndex;
    OutputStream video_st;
    OutputStream audio_st[kAudioStreams];
    std::string filePath;
    std::string startTimecode;     // of the file's first frame; empty: the muxer's 00:00:00:00
    AVFormatContext* oc = nullptr;
    const AVCodec* video_codec = nullptr;
    const AVCodec* audio_codec = nullptr;
    AVDictionary* opt = nullptr;   // options for the encoders and the muxer; none
    AVRational frameRate{0, 1};    // the device's rate as a fraction
    bool headerWritten = false;    // the muxer's header is written: release writes the trailer
    bool createdFile = false;      // the file at filePath is ours to remove on failure

    int reserveFd = -1;            // holds the room allocated ahead; -1: none kept
    int64_t reservedEnd = 0;       // the file's blocks are allocated up to here
    int64_t largestFrame = 0;      // the most bytes one frame took so far
    int64_t framesWritten = 0;     // since Restart: sizes the index the trailer writes
    std::vector<uint8_t> carried;  // captured sound past the last edit unit's count, for the next
    std::vector<uint8_t> cadenced; // the edit unit's sound being written
};
