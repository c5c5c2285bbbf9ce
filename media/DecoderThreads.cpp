#include "media/DecoderThreads.h"

#include <strings.h>

#include <cstdlib>

std::atomic<int> DecoderThreads::setting{DecoderThreads::kMeasured};

namespace {
// The largest picture one decoder thread keeps up with at broadcast rates.
constexpr long kOneThreadPixels = 1920L * 1088L;
}  // namespace

bool DecoderThreads::Parse(const std::string& text, int& out)
{
    if (strcasecmp(text.c_str(), "measured") == 0) {
        out = kMeasured;
        return true;
    }
    if (strcasecmp(text.c_str(), "auto") == 0) {
        out = kAutomatic;
        return true;
    }
    char* end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end != '\0' || n < 1 || n > kMaxThreads) return false;
    out = int(n);
    return true;
}

void DecoderThreads::Set(int s) { setting = s < kMeasured || s > kMaxThreads ? kMeasured : s; }

int DecoderThreads::Setting() { return setting; }

int DecoderThreads::For(AVCodecID codec, int width, int height)
{
    (void)codec;   // every codec measured so far follows the picture size
    const int s = setting;
    if (s != kMeasured) return s;
    if (width <= 0 || height <= 0) return kAutomatic;
    return long(width) * long(height) <= kOneThreadPixels ? 1 : kAutomatic;
}
