// ConfigError: a configuration value start-up cannot run with. It carries
// the line of the file the value is on (counted from 1; 0 when the fault is
// the file as a whole), the key, and a problem text that says what the key
// takes and what the file says. The reader adds the file's path when it
// reports it, so that an operator goes straight to the line:
//
//   Configuration error in /etc/zezeruviv/config.yaml line 12: "port" must
//   be a TCP port number (1-65535), found "40O2"
//
// An invalid_argument, so that callers that catch bad arguments in general
// catch it too.
#pragma once

#include <stdexcept>
#include <string>

class ConfigError : public std::invalid_argument {
public:
    ConfigError(int line, const std::string& key, const std::string& problem);

    int Line() const { return line; }
    const std::string& Key() const { return key; }
    // The whole report for the file at `path`.
    std::string Describe(const std::string& path) const;

private:
    int line;
    std::string key;
};
