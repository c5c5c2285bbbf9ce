// SimPcmStream: one open PCM substream of the simulated sound card; the ALSA
// handle the application holds points at it. Internal to board/.
//
// Guarded by the mutex of the node it is bound to (SimNode::mtx); device,
// stream and node never change after the open.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct SimPcmStream {
    int device = -1;
    snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK;
    int node = -1;
    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
    snd_pcm_uframes_t requestedPeriodSize = 0;
    snd_pcm_uframes_t periodSize = 0;
    unsigned periods = 0;
    unsigned channels = 0;
    std::vector<int32_t> ring;   // periods * periodSize interleaved sample frames
    size_t head = 0;             // first sample frame held
    size_t fill = 0;             // sample frames held
    bool startTagSet = false;    // playback: the first write since prepare happened
    uint64_t startTag = 0;       // playback: the node's QBUF count at that write
    uint64_t toneFrame = 0;      // capture: test tone position
    size_t Capacity() const { return size_t(periods) * size_t(periodSize); }
};
