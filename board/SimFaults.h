// SimFaults: the faults tests inject into the simulated board, and the board
// settings that stand for other hardware (fewer buffers, no user pointers, a
// missing node or sound card, an imposed period size). Internal to board/.
//
// All methods are safe from any thread. mtx is a leaf of the board's lock
// order (SimNode.h): Faulted is called with a node's mtx held.
#pragma once

#include "board/SimBoardTypes.h"

#include <alsa/asoundlib.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class SimFaults {
public:
    explicit SimFaults(int nodes);

    // The `nth` call (1: the next one) of `op` on `node` and the `times - 1`
    // calls after it fail with `err`.
    void Inject(int node, SimVideoOp op, unsigned nth, int err, unsigned times);
    // True, with errno set, when a fault makes this call of `op` on `node` fail.
    bool Faulted(int node, SimVideoOp op);

    void GrantBuffers(int node, unsigned count);
    unsigned GrantLimit(int node) const;   // 0: no limit
    void SetUserPtrSupported(bool supported);
    bool UserPtrSupported() const;
    void RemoveNode(int nodeNumber);
    bool Removed(int nodeNumber) const;

    void InjectPcm(int device, SimPcmOp op, int err);
    void ClearPcm();
    // True, with the error in `err`, when calls of `op` on PCM `device` fail.
    bool PcmFaulted(int device, SimPcmOp op, int& err) const;
    void SetSoundCardPresent(bool present);
    bool SoundCardPresent() const;
    void SetGrantedPeriodSize(snd_pcm_uframes_t frames);
    snd_pcm_uframes_t GrantedPeriodSize() const;   // 0: the nearest allowed size

private:
    struct Fault {
        unsigned skip = 0;    // calls that still pass before the failures
        unsigned times = 0;   // failures left
        int err = 0;
    };

    mutable std::mutex mtx;   // guards everything below; a leaf
    std::vector<std::map<SimVideoOp, Fault>> videoFaults;   // by node
    std::vector<unsigned> grantLimits;                      // by node
    bool userPtrSupported = true;
    std::set<int> removedNodes;
    std::map<std::pair<int, SimPcmOp>, int> pcmFaults;
    bool cardPresent = true;
    snd_pcm_uframes_t grantedPeriodSize = 0;
};
