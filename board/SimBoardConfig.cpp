#include "board/SimBoardConfig.h"

#include "shell/ConfigValue.h"

#include <yaml-cpp/yaml.h>

namespace {
struct FieldName {
    const char* name;
    v4l2_field field;
};
const FieldName kFieldNames[] = {
    {"any", V4L2_FIELD_ANY},
    {"none", V4L2_FIELD_NONE},
    {"progressive", V4L2_FIELD_NONE},
    {"top", V4L2_FIELD_TOP},
    {"bottom", V4L2_FIELD_BOTTOM},
    {"interlaced", V4L2_FIELD_INTERLACED},
    {"seq-tb", V4L2_FIELD_SEQ_TB},
    {"seq-bt", V4L2_FIELD_SEQ_BT},
    {"alternate", V4L2_FIELD_ALTERNATE},
    {"interlaced-tb", V4L2_FIELD_INTERLACED_TB},
    {"interlaced-bt", V4L2_FIELD_INTERLACED_BT},
};

constexpr double kMaxFrameRate = 300.0;
// Video nodes the simulated board offers at most, outputs and inputs together.
constexpr int kMaxNodes = 64;
// Largest picture side, in pixels.
constexpr long kMaxSide = 8192;

const char* const kFrameRateExpected =
    "a frame rate such as 25, 29.97, 59.94 or 30000/1001 (1 to 300 frames a second)";

// A whole number written in digits only (no sign, no blanks), below 10^9;
// false for anything else.
bool Whole(const std::string& text, unsigned& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = unsigned(std::stoul(text));
    return true;
}

std::string FieldNames()
{
    std::string list;
    for (const auto& f : kFieldNames) list += std::string(list.empty() ? "" : ", ") + "\"" + f.name + "\"";
    return "a V4L2 field order (" + list + ")";
}
}  // namespace

bool SimBoardConfig::FieldFromName(const std::string& name, v4l2_field& field)
{
    for (const auto& f : kFieldNames) {
        if (name == f.name) {
            field = f.field;
            return true;
        }
    }
    return false;
}

SimBoardConfig SimBoardConfig::FromYaml(const YAML::Node& board)
{
    SimBoardConfig c;
    if (YAML::Node n = board["outputs"]) c.outputs = int(ConfigValue::Integer(n, "outputs", 0, kMaxNodes));
    if (YAML::Node n = board["inputs"]) c.inputs = int(ConfigValue::Integer(n, "inputs", 0, kMaxNodes));
    if (c.outputs + c.inputs > kMaxNodes) {
        const YAML::Node n = board["inputs"] ? board["inputs"] : board["outputs"];
        throw ConfigError(ConfigValue::Line(n), "inputs",
                          "\"outputs\" and \"inputs\" together must be at most " + std::to_string(kMaxNodes) +
                              " devices, found " + std::to_string(c.outputs + c.inputs));
    }
    if (YAML::Node n = board["width"]) c.width = int(ConfigValue::Integer(n, "width", 2, kMaxSide));
    if (YAML::Node n = board["height"]) c.height = int(ConfigValue::Integer(n, "height", 2, kMaxSide));
    if (YAML::Node n = board["field"]) {
        if (!n.IsScalar() || !FieldFromName(n.Scalar(), c.field)) ConfigValue::Fail(n, "field", FieldNames());
    }
    if (YAML::Node n = board["frame-rate"]) {
        // "25", "29.97", "59.94" or "30000/1001"
        const std::string rate = ConfigValue::Text(n, "frame-rate", kFrameRateExpected);
        unsigned num = 0, den = 1;
        const size_t slash = rate.find('/');
        bool read;
        if (rate == "29.97") {
            num = 30000;
            den = 1001;
            read = true;
        } else if (rate == "59.94") {
            num = 60000;
            den = 1001;
            read = true;
        } else if (slash != std::string::npos) {
            read = Whole(rate.substr(0, slash), num) && Whole(rate.substr(slash + 1), den);
        } else {
            read = Whole(rate, num);
        }
        // A clock ticks at most kMaxFrameRate times a second.
        if (!read || num == 0 || den == 0 || double(num) / double(den) > kMaxFrameRate ||
            double(num) / double(den) < 1.0)
            ConfigValue::Fail(n, "frame-rate", kFrameRateExpected);
        c.frameRateNum = num;
        c.frameRateDen = den;
    }
    if (YAML::Node n = board["preview"]) c.preview = ConfigValue::Text(n, "preview", "a folder");
    if (YAML::Node n = board["frame-log"]) c.frameLog = ConfigValue::Text(n, "frame-log", "a folder");
    if (YAML::Node n = board["frame-log-measures"]) c.frameLogMeasures = ConfigValue::Flag(n, "frame-log-measures");
    if (YAML::Node n = board["loopback"]) c.loopback = ConfigValue::Flag(n, "loopback");
    if (YAML::Node n = board["clock"]) {
        const std::string clock = ConfigValue::Choice(n, "clock", {"real-time", "free-running", "virtual"});
        c.clock = clock == "free-running" ? Clock::FreeRunning : clock == "virtual" ? Clock::Virtual : Clock::RealTime;
    }
    return c;
}

int SimBoardConfig::PictureLines() const
{
    const bool wholeFrame = field == V4L2_FIELD_NONE || field == V4L2_FIELD_INTERLACED ||
                            field == V4L2_FIELD_SEQ_TB || field == V4L2_FIELD_SEQ_BT;
    return wholeFrame ? height : 2 * height;
}

uint64_t SimBoardConfig::PeriodStartNs(uint64_t t0, uint64_t n) const
{
    // The frame rate is num/den frames a second: period n starts n*den/num s after T0.
    uint64_t num = frameRateNum, den = frameRateDen;
    if (num == 0 || den == 0) num = 25, den = 1;   // a board that reports no rate still keeps time
    const unsigned __int128 ns = (unsigned __int128)n * den * 1000000000ull / num;
    return t0 + uint64_t(ns);
}
