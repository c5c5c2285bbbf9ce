// SimSoundCard: the simulated board's ALSA card. The ALSA handle and
// parameter types are opaque to the caller; behind them stand this card's own
// objects. Internal to board/.
//
// One sound card, index 1, named "SV7 Simulated Video Board"; card 0 is an
// onboard card that is not the board's. PCM device N of the SV7 card is the
// audio of the video nodes whose number ends in digit N, playback for outputs
// and capture for inputs. Each PCM device has one substream per direction: a
// second open gets -EBUSY. When several nodes end in the same digit an open
// binds to the one opened most recently, which is the node a channel opens
// just before its PCM. Interleaved access, 4 channels, 48000 Hz, S32_LE;
// period size negotiation grants the requested size within 64..16384 frames
// (or what the fault hooks impose); periods near 4 within 2..8.
//
// Writes and reads never block: the ring holds periods x period size frames;
// writei takes what fits and returns -EAGAIN when full. The PCM is clocked by
// its video node at exactly 48000 samples a second: frame period n of a
// running PCM consumes (playback) or produces (capture) the sound cadence's
// count for n (SoundCadence: 1920 at 25; 1602, 1601, 1602, 1601, 1602 at
// 29.97, n counted from the node's STREAMON), whatever the period size
// (PlayPeriod, CapturePeriodAudio, called by the node's clock). A playback
// PCM that has less than that left when a period starts underruns: what is
// left plays, then the PCM stops in XRUN and writei returns -EPIPE until
// prepare. A capture PCM with no room overruns the same way. Capture starts
// with the first readi after prepare. The node's counters keep the sample
// frames writei took and those that went on air (SimNodeStats).
//
// A prepared playback PCM does not start on its first write (ALSA's start
// threshold); it starts in the frame period in which the picture queued last
// before that first write goes on air, so each picture's sound airs with it.
//
// All methods are safe from any thread. mtx is a leaf of the board's lock
// order (SimNode.h); a substream's state is guarded by its node's mtx.
#pragma once

#include "board/SimBoardTypes.h"
#include "board/SimNode.h"
#include "board/SimPcmStream.h"
#include "shell/SoundCadence.h"

#include <alsa/asoundlib.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

class SimFaults;

class SimSoundCard {
public:
    static constexpr int kSv7Card = 1;
    static constexpr unsigned kChannels = 4;
    static constexpr unsigned kRate = 48000;
    static constexpr snd_pcm_format_t kFormat = SND_PCM_FORMAT_S32_LE;

    // `cadence`: the sound of each frame period at the board's frame rate.
    SimSoundCard(const std::vector<std::unique_ptr<SimNode>>& nodes, const SimFaults& faults, SoundCadence cadence);
    // Frees every PCM and parameter object still allocated.
    ~SimSoundCard();
    SimSoundCard(const SimSoundCard&) = delete;
    SimSoundCard& operator=(const SimSoundCard&) = delete;

    SimPcmInfo PcmOf(int node) const;

    // Consumes the sound of output frame period `period` into `out`
    // (`frames` sample frames, the cadence's count for the period); false
    // when no sound went on air. node.mtx held.
    bool PlayPeriod(SimNode& node, uint64_t period, std::vector<int32_t>& out, size_t& frames);
    // Produces the sound of capture frame period `period` (the cadence's
    // count for it): the test tone (1 kHz at -20 dBFS), or `loop`
    // (interleaved, kChannels a sample frame) from a loopback. node.mtx held.
    void CapturePeriodAudio(SimNode& node, uint64_t period, const std::vector<int32_t>* loop = nullptr);

    int CardNext(int* card);
    int CardGetName(int card, char** name);
    int PcmOpen(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
    int PcmClose(snd_pcm_t* pcm);
    int PcmPrepare(snd_pcm_t* pcm);
    snd_pcm_sframes_t PcmWritei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t PcmReadi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size);

    int HwParamsMalloc(snd_pcm_hw_params_t** params);
    void HwParamsFree(snd_pcm_hw_params_t* params);
    int HwParamsAny(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    int HwParamsSetAccess(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access);
    int HwParamsSetPeriodSizeNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t* val, int* dir);
    int HwParamsSetPeriodsNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* val, int* dir);
    int HwParamsSetChannels(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int val);
    int HwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    int HwParamsGetFormat(const snd_pcm_hw_params_t* params, snd_pcm_format_t* format);

    int SwParamsMalloc(snd_pcm_sw_params_t** params);
    void SwParamsFree(snd_pcm_sw_params_t* params);
    int SwParamsCurrent(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
    int SwParamsSetTstampMode(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_tstamp_t mode);
    int SwParams(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);

    int StatusMalloc(snd_pcm_status_t** status);
    void StatusFree(snd_pcm_status_t* status);

private:
    // The substream behind a handle; null when it is not one of ours.
    SimPcmStream* LookupPcm(snd_pcm_t* handle) const;
    SimNode& Node(int number) const { return *nodes[size_t(number)]; }

    const std::vector<std::unique_ptr<SimNode>>& nodes;
    const SimFaults& faults;
    const SoundCadence cadence;

    mutable std::mutex mtx;   // guards the registries below; a leaf
    std::set<SimPcmStream*> pcms;
    std::set<void*> hwParams, swParams, statuses;
};
