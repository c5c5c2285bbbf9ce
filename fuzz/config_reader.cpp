// Fuzz target: the configuration reader, fed any text as the file. Folders
// are never made: the check says a folder exists when its name has an even
// length, so both answers are taken. A simulated board the file describes is
// made and dropped (it starts no thread until a node streams).
//
// Checked: reading either succeeds or throws a ConfigError (nothing else
// escapes), and start-up always has its folders.
#include "fuzz/FuzzRig.h"
#include "app/ServerConfig.h"
#include "shell/ConfigError.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ServerConfig cfg("/work-dir");
    try {
        cfg.Read([&text] { return YAML::Load(text); },
                 [](const std::string& dir, std::string& why) {
                     why = "is odd";
                     return !dir.empty() && dir.size() % 2 == 0;
                 });
    } catch (const ConfigError& e) {
        FuzzRequire(!e.Describe("fuzz.yaml").empty(), "an empty report");
    } catch (...) {
        FuzzRequire(false, "configuration reading threw something else than a ConfigError");
    }
    FuzzRequire(!cfg.databasePath.empty() && !cfg.logDirectory.empty(), "a folder of start-up became empty");
    for (const SRVSETTINGS& s : cfg.interfaces)
        FuzzRequire(s.proto == protoVDCP || s.proto == protoQuarn, "unknown protocol");
    return 0;
}
