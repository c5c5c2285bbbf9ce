// ConfigValue: typed reads of single values of the configuration file. A
// read returns the value or throws ConfigError with the value's line, its
// key, what the key takes and what the file says instead, so every reader of
// the file reports a bad value the same way. A key is read only when it is
// there:
//
//   if (YAML::Node n = map["port"]) port = ConfigValue::Integer(n, "port", 1, 65535, "a TCP port number (1-65535)");
//
// Stateless; safe from any thread.
#pragma once

#include "shell/ConfigError.h"

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <string>

class ConfigValue {
public:
    // The node's line counted from 1 (yaml-cpp counts from 0); 0 when the
    // node carries no position.
    static int Line(const YAML::Node& value);
    // What the file says, for a message: the text in quotes (shortened, with
    // control characters shown as '?'), "a mapping", "a list" or "nothing".
    static std::string Found(const YAML::Node& value);
    // Throws: "<key>" must be <expected>, found <Found(value)>.
    [[noreturn]] static void Fail(const YAML::Node& value, const std::string& key, const std::string& expected);

    // A scalar, as written. A key given without a value is refused.
    static std::string Text(const YAML::Node& value, const std::string& key, const std::string& expected = "text");
    // A whole number in decimal digits, with a sign only where `min` is
    // negative, from `min` to `max`. `expected` defaults to "a whole number
    // from <min> to <max>".
    static long Integer(const YAML::Node& value, const std::string& key, long min, long max,
                        const std::string& expected = "");
    // true/false (also yes/no, on/off, as YAML writes them).
    static bool Flag(const YAML::Node& value, const std::string& key);
    // One of `choices`, compared ignoring letter case when `anyCase`;
    // returns the choice as the list spells it.
    static std::string Choice(const YAML::Node& value, const std::string& key,
                              std::initializer_list<const char*> choices, bool anyCase = false);
    // Refuse anything but a mapping (a list).
    static void RequireMapping(const YAML::Node& value, const std::string& key);
    static void RequireList(const YAML::Node& value, const std::string& key);
};
