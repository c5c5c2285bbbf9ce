// IdlePicture: the picture an output shows while nothing is cued or playing.
// Each protocol has its own (a VDCP port idles white, a Quarn channel black);
// the configuration may choose one for every output instead.
//
// Set once at start-up, before any output opens; read from any thread (the
// device threads read it once a frame).
#pragma once

#include <atomic>
#include <cstdint>

class IdlePicture {
public:
    enum Choice : int {
        kProtocol = 0,   // each protocol's own idle picture (the default)
        kBlack,
        kWhite,
    };
    // Luma of the two idle pictures (UYVY, U and V 128): nominal black and white.
    static constexpr uint8_t kBlackLuma = 0x10;
    static constexpr uint8_t kWhiteLuma = 0xEB;

    static void Set(Choice choice) { setting = choice; }
    static Choice Setting() { return setting; }
    // The idle luma of an output whose protocol idles at `protocolLuma`.
    static uint8_t Luma(uint8_t protocolLuma)
    {
        switch (setting.load(std::memory_order_relaxed)) {
        case kBlack: return kBlackLuma;
        case kWhite: return kWhiteLuma;
        default: return protocolLuma;
        }
    }

private:
    static std::atomic<Choice> setting;
};
