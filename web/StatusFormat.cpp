#include "web/StatusFormat.h"

#include "shell/TimecodeRule.h"

#include <time.h>

#include <cstdio>
#include <functional>
#include <sstream>

namespace {

// Prometheus label values escape backslash, double quote and line feed.
std::string LabelValue(const std::string& v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string IsoTime(int64_t ms)
{
    const time_t t = time_t(ms / 1000);
    tm utc;
    gmtime_r(&t, &utc);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    return text;
}

void ChannelJson(std::ostringstream& o, const ChannelView& v)
{
    const DeviceSnapshot& s = v.state;
    const DeviceCounts& c = v.counts;
    o << "{\"number\":" << v.number << ",\"device\":" << StatusFormat::JsonString(s.node)
      << ",\"open\":" << (v.open ? "true" : "false") << ",\"protocol\":" << StatusFormat::JsonString(s.protocol)
      << ",\"port\":" << s.portNumber << ",\"state\":" << StatusFormat::JsonString(v.open ? s.state : "idle")
      << ",\"clipId\":" << StatusFormat::JsonString(s.clipId) << ",\"cuedId\":" << StatusFormat::JsonString(s.cuedId);
    if (s.hasTime)
        o << ",\"position\":" << StatusFormat::JsonString(TimecodeRule::Text(s.position, s.dropFrame))
          << ",\"timeLeft\":" << StatusFormat::JsonString(TimecodeRule::Text(s.timeLeft, s.dropFrame));
    else
        o << ",\"position\":null,\"timeLeft\":null";
    if (s.input) o << ",\"framesDropped\":" << s.framesDropped;
    if (!s.input) {
        o << ",\"framesPlayed\":" << c.framesPlayed << ",\"repeats\":" << c.repeats
          << ",\"audioUnderruns\":" << c.audioUnderruns << ",\"lastRepeat\":"
          << (c.lastRepeatMs ? StatusFormat::JsonString(IsoTime(c.lastRepeatMs)) : "null")
          << ",\"cuesDone\":" << c.cuesDone << ",\"cuesFailed\":" << c.cuesFailed << ",\"thumbnail\":"
          << (v.hasPicture ? StatusFormat::JsonString("/thumbnail/" + std::to_string(v.number) + ".jpg") : "null");
    }
    o << "}";
}

}  // namespace

std::string StatusFormat::JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string StatusFormat::Json(const StationStatus& st)
{
    std::ostringstream o;
    o << "{\"server\":{\"version\":" << JsonString(st.version) << ",\"uptimeSeconds\":" << st.uptimeSeconds
      << ",\"timecode\":" << (st.dropFrame ? "\"drop-frame\"" : "\"non-drop-frame\"") << "}"
      << ",\"catalogue\":{\"clips\":" << st.catalogueSize << "}"
      << ",\"clients\":{\"vdcp\":" << st.vdcpClients << ",\"quarn\":" << st.quarnClients << "}"
      << ",\"localControl\":" << (st.localDisabled ? "\"disabled\"" : "\"enabled\"");
    for (const auto* list : {&st.outputs, &st.inputs}) {
        o << (list == &st.outputs ? ",\"outputs\":[" : ",\"inputs\":[");
        for (size_t i = 0; i < list->size(); ++i) {
            if (i) o << ",";
            ChannelJson(o, (*list)[i]);
        }
        o << "]";
    }
    o << "}\n";
    return o.str();
}

std::string StatusFormat::Metrics(const StationStatus& st)
{
    std::ostringstream o;
    o.precision(9);
    auto family = [&](const char* name, const char* type, const char* help) {
        o << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    };
    auto labels = [](const ChannelView& v) {
        return "output=\"" + std::to_string(v.number) + "\",device=\"" + LabelValue(v.state.node) + "\"";
    };
    auto perOutput = [&](const char* name, const char* help, const std::function<uint64_t(const DeviceCounts&)>& get) {
        family(name, "counter", help);
        for (const ChannelView& v : st.outputs) o << name << "{" << labels(v) << "} " << get(v.counts) << "\n";
    };

    perOutput("zezeruviv_frames_played_total", "Pictures queued to the output.",
              [](const DeviceCounts& c) { return c.framesPlayed; });
    perOutput("zezeruviv_repeats_total", "Frame periods in which the output showed its last picture again.",
              [](const DeviceCounts& c) { return c.repeats; });
    perOutput("zezeruviv_audio_underruns_total", "Times the output's sound device ran dry.",
              [](const DeviceCounts& c) { return c.audioUnderruns; });
    perOutput("zezeruviv_cues_done_total", "Cues that became ready.", [](const DeviceCounts& c) { return c.cuesDone; });
    perOutput("zezeruviv_cues_failed_total", "Cues that failed.", [](const DeviceCounts& c) { return c.cuesFailed; });

    family("zezeruviv_cue_ready_seconds", "histogram", "Time from a cue command to the cue being ready.");
    for (const ChannelView& v : st.outputs) {
        const std::string l = labels(v);
        uint64_t cumulative = 0;
        for (int i = 0; i < DeviceCounts::kCueBuckets; ++i) {
            cumulative += v.counts.cueBuckets[i];
            o << "zezeruviv_cue_ready_seconds_bucket{" << l << ",le=\"" << DeviceStats::kCueBounds[i] << "\"} "
              << cumulative << "\n";
        }
        cumulative += v.counts.cueSlower;
        o << "zezeruviv_cue_ready_seconds_bucket{" << l << ",le=\"+Inf\"} " << cumulative << "\n";
        o << "zezeruviv_cue_ready_seconds_sum{" << l << "} " << v.counts.cueSecondsSum << "\n";
        o << "zezeruviv_cue_ready_seconds_count{" << l << "} " << cumulative << "\n";
    }

    family("zezeruviv_output_lateness_seconds", "histogram",
           "How long after its buffer came free each picture was queued to the output.");
    for (const ChannelView& v : st.outputs) {
        const std::string l = labels(v);
        uint64_t cumulative = 0;
        for (int i = 0; i < DeviceCounts::kLatenessBuckets; ++i) {
            cumulative += v.counts.latenessBuckets[i];
            o << "zezeruviv_output_lateness_seconds_bucket{" << l << ",le=\"" << DeviceStats::kLatenessBounds[i]
              << "\"} " << cumulative << "\n";
        }
        cumulative += v.counts.latenessSlower;
        o << "zezeruviv_output_lateness_seconds_bucket{" << l << ",le=\"+Inf\"} " << cumulative << "\n";
        o << "zezeruviv_output_lateness_seconds_sum{" << l << "} " << v.counts.latenessSecondsSum << "\n";
        o << "zezeruviv_output_lateness_seconds_count{" << l << "} " << cumulative << "\n";
    }

    family("zezeruviv_output_playing", "gauge", "1 while the output plays a clip.");
    for (const ChannelView& v : st.outputs)
        o << "zezeruviv_output_playing{" << labels(v) << "} " << (v.open && v.state.state == "playing" ? 1 : 0) << "\n";
    family("zezeruviv_clients", "gauge", "Automation connections open now.");
    o << "zezeruviv_clients{protocol=\"vdcp\"} " << st.vdcpClients << "\n";
    o << "zezeruviv_clients{protocol=\"quarn\"} " << st.quarnClients << "\n";
    family("zezeruviv_catalogue_clips", "gauge", "Clip IDs in the catalogue.");
    o << "zezeruviv_catalogue_clips " << st.catalogueSize << "\n";
    if (st.probeQueue >= 0) {
        family("zezeruviv_probe_queue", "gauge", "Clip IDs still in transfer or waiting for their probe.");
        o << "zezeruviv_probe_queue " << st.probeQueue << "\n";
    }
    family("zezeruviv_uptime_seconds", "gauge", "Seconds since the server started.");
    o << "zezeruviv_uptime_seconds " << st.uptimeSeconds << "\n";
    return o.str();
}
