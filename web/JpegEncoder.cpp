#include "web/JpegEncoder.h"

#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace {

// Video levels (Y' 16-235, Cb/Cr 16-240 about 128) to JPEG's 0-255.
void Stretch(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, bool luma)
{
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        int v = luma ? (int(in[i]) - 16) * 255 / 219 : (int(in[i]) - 128) * 255 / 224 + 128;
        out[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

}  // namespace

bool JpegEncoder::Encode(const Thumbnail& t, std::string& out)
{
    out.clear();
    const size_t n = size_t(t.width) * size_t(t.height);
    if (t.width <= 0 || t.height <= 0 || t.y.size() < n || t.cb.size() < n || t.cr.size() < n) return false;
    std::vector<uint8_t> y, cb, cr;
    Stretch(t.y, y, true);
    Stretch(t.cb, cb, false);
    Stretch(t.cr, cr, false);

    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return false;
    const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    const int strides[3] = {t.width, t.width, t.width};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(handle.get(), planes, t.width, strides, t.height, TJSAMP_444, &jpeg, &size, kQuality,
                                TJFLAG_FASTDCT) != 0) {
        tjFree(jpeg);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    return true;
}
