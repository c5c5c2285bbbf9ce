// SimPreview: the picture on air of a simulated output as a PNG, scaled down,
// for a person to look at. Internal to board/.
//
// Two steps, so that the clock thread that owns the picture does only the
// bounded part (scaling into a small RGB image) and the board's writer thread
// does the part that may wait on the disk (encoding and writing the file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SimPreview {
public:
    // Widest preview written; larger pictures are decimated by a whole factor.
    static constexpr int kMaxWidth = 480;

    // A scaled picture, 8-bit R'G'B' row by row; empty when there was nothing to scale.
    struct Image {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> rgb;
        bool Empty() const { return rgb.empty(); }
    };

    // Decimates a UYVY picture to at most kMaxWidth pixels wide and converts
    // it to R'G'B'. The colour matrix is BT.709 from 720 lines up, BT.601 below.
    static Image Scale(const uint8_t* uyvy, int width, int lines);
    // Writes `image` to `path` atomically (a temporary file renamed over it).
    // False when it cannot; the caller decides what to log.
    static bool WritePng(const std::string& path, const Image& image);
    // Both steps at once.
    static bool Write(const std::string& path, const uint8_t* uyvy, int width, int lines)
    {
        return WritePng(path, Scale(uyvy, width, lines));
    }
};
