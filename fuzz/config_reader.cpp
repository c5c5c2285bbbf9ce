// Fuzz target: the configuration reader, fed any text as the file. Folders
// are never made: the check says a folder exists when its name has an even
// length, so both answers are taken. A simulated board the file describes is
// made and dropped (it starts no thread until a node streams).
//
// Checked: reading never throws, and start-up always has its folders.
#include "fuzz/FuzzRig.h"
#include "app/ServerConfig.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    static FILE* sink = fopen("/dev/null", "w");
    ServerConfig cfg("/work-dir");
    try {
        cfg.Read([&text] { return YAML::Load(text); }, "fuzz.yaml", sink,
                 [](const std::string& dir) { return !dir.empty() && dir.size() % 2 == 0; });
    } catch (...) {
        FuzzRequire(false, "configuration reading threw");
    }
    FuzzRequire(!cfg.databasePath.empty() && !cfg.logDirectory.empty(), "a folder of start-up became empty");
    for (const SRVSETTINGS& s : cfg.interfaces)
        FuzzRequire(s.proto == protoVDCP || s.proto == protoQuarn, "unknown protocol");
    return 0;
}
