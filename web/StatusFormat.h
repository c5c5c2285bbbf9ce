// StatusFormat: a StationStatus as the /status JSON document and as the
// Prometheus text exposition of /metrics.
#pragma once

#include "shell/Utility.h"
#include "web/StationStatus.h"

#include <string>

class StatusFormat {
public:
    static std::string Json(const StationStatus& st);
    static std::string Metrics(const StationStatus& st);
    // A JSON string literal, quotes included.
    static std::string JsonString(const std::string& text);
};
