// The playout server the VDCP benchmarks drive: 1080i25 outputs on a
// real-time simulated board playing the benchmark clip as HDCLIP01.
#pragma once

#include "BenchKit.h"
#include "fixtures/PlayoutServer.h"

#include <cstdio>
#include <memory>
#include <string>

namespace benchkit {

// Started and with its clip catalogued; null (with the reason on standard
// error) when the clip cannot be made or the server does not start.
inline std::unique_ptr<PlayoutServer> StartHdPlayout(int outputs, bool frameLog)
{
    std::string clip = MakeHdClip(20);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return nullptr;
    }
    PlayoutServer::Options o;
    o.outputs = outputs;
    o.inputs = 0;
    o.width = 1920;
    o.height = 1080;
    o.field = "interlaced";
    o.frameLog = frameLog;
    o.clips = {{"HDCLIP01", ClipSpec(), clip}};
    auto server = std::make_unique<PlayoutServer>(o);
    std::string err;
    if (!server->Start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return nullptr;
    }
    return server;
}

}  // namespace benchkit
