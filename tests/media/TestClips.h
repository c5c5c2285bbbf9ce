// Clips shared by the playhead tests.
#pragma once

#include "fixtures/ClipMaker.h"

#include <gtest/gtest.h>

#include <string>

// Path of the clip for `spec`, made on first use; a test fails when it cannot be made.
inline std::string Clip(const ClipSpec& spec)
{
    std::string err;
    std::string path = ClipMaker::Get(spec, &err);
    EXPECT_FALSE(path.empty()) << err;
    return path;
}

// 2 s at 25 fps, two mono tracks, an intra picture every 12 frames, so that
// a cue between them must drop the pictures the seek lands before it.
inline ClipSpec Basic()
{
    ClipSpec s;
    s.frames = 50;
    s.audioTracks = {1, 1};
    s.gop = 12;
    return s;
}

// IMX/D-10 (720 x 608 coded, 4:3 over the coded picture as D-10 writers
// have it) with one mono track.
inline ClipSpec Imx(int frames)
{
    ClipSpec s;
    s.imx = true;
    s.height = 576;
    s.displayAspect = AVRational{4, 3};
    s.frames = frames;
    s.audioTracks = {1};
    return s;
}
