#include "shell/ConfigValue.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace {
// A value quoted back in a message is cut here: a line of a report, not a dump.
constexpr size_t kFoundChars = 60;
}  // namespace

int ConfigValue::Line(const YAML::Node& value)
{
    const YAML::Mark mark = value.Mark();
    return mark.line >= 0 ? mark.line + 1 : 0;
}

std::string ConfigValue::Found(const YAML::Node& value)
{
    switch (value.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: break;
    default: return "nothing";
    }
    std::string text = value.Scalar();
    const bool cut = text.size() > kFoundChars;
    if (cut) text.resize(kFoundChars);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return "\"" + text + (cut ? "...\"" : "\"");
}

void ConfigValue::Fail(const YAML::Node& value, const std::string& key, const std::string& expected)
{
    throw ConfigError(Line(value), key, "\"" + key + "\" must be " + expected + ", found " + Found(value));
}

std::string ConfigValue::Text(const YAML::Node& value, const std::string& key, const std::string& expected)
{
    if (!value.IsScalar()) Fail(value, key, expected);
    return value.Scalar();
}

long ConfigValue::Integer(const YAML::Node& value, const std::string& key, long min, long max,
                          const std::string& expected)
{
    const std::string what =
        expected.empty() ? "a whole number from " + std::to_string(min) + " to " + std::to_string(max) : expected;
    if (!value.IsScalar()) Fail(value, key, what);
    const std::string& text = value.Scalar();
    // Digits only: strtol alone would take "40O2" as 40, " 7" as 7 and
    // "0x10" as 0 once the base is fixed, none of which the file means.
    const size_t digits = text.find_first_not_of("0123456789", !text.empty() && text[0] == '-' ? 1 : 0);
    if (text.empty() || text == "-" || digits != std::string::npos || (text[0] == '-' && min >= 0))
        Fail(value, key, what);
    errno = 0;
    const long n = strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < min || n > max) Fail(value, key, what);
    return n;
}

bool ConfigValue::Flag(const YAML::Node& value, const std::string& key)
{
    bool flag = false;
    if (!value.IsScalar() || !YAML::convert<bool>::decode(value, flag)) Fail(value, key, "true or false");
    return flag;
}

std::string ConfigValue::Choice(const YAML::Node& value, const std::string& key,
                                std::initializer_list<const char*> choices, bool anyCase)
{
    std::string list;
    size_t i = 0;
    for (const char* c : choices) {
        if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
        list += "\"" + std::string(c) + "\"";
        ++i;
    }
    if (value.IsScalar()) {
        const std::string& text = value.Scalar();
        for (const char* c : choices)
            if (anyCase ? strcasecmp(text.c_str(), c) == 0 : text == c) return c;
    }
    Fail(value, key, list);
}

void ConfigValue::RequireMapping(const YAML::Node& value, const std::string& key)
{
    if (!value.IsMap()) Fail(value, key, "a mapping of settings");
}

void ConfigValue::RequireList(const YAML::Node& value, const std::string& key)
{
    if (!value.IsSequence()) Fail(value, key, "a list");
}
