#include "shell/ConfigError.h"

ConfigError::ConfigError(int l, const std::string& k, const std::string& problem)
    : std::invalid_argument(problem), line(l), key(k)
{
}

std::string ConfigError::Describe(const std::string& path) const
{
    std::string text = "Configuration error in " + path;
    if (line > 0) text += " line " + std::to_string(line);
    return text + ": " + what();
}
