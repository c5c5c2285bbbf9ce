// JpegEncoder: a Thumbnail as a small baseline JPEG (libjpeg-turbo). The
// thumbnail's limited-range Y'CbCr is stretched to JPEG's full range and
// compressed as it is, without a trip through RGB. Safe from any thread.
#pragma once

#include "channels/PictureTap.h"

#include <string>

class JpegEncoder {
public:
    static constexpr int kQuality = 80;
    // False (and `out` empty) when the thumbnail is empty or the library fails.
    static bool Encode(const Thumbnail& t, std::string& out);
};
