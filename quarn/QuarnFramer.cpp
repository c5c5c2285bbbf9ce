#include "quarn/QuarnFramer.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// A flow scalar may start after these characters.
bool ScalarStart(char previous) { return previous == '{' || previous == '[' || previous == ',' || previous == ':'; }

}  // namespace

std::vector<QuarnFramer::Message> QuarnFramer::Feed(const char* data, size_t len)
{
    std::vector<Message> out;
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];

        if (current.empty() && !discarding) {
            if (IsBlank(c)) continue;
            inBraces = c == '{';
            depth = 0;
            quote = Quote::None;
            escaped = false;
            pendingSingle = false;
            lastSignificant = '\0';
        }

        if (!inBraces) {
            // Loose text ends at a line end or where a message starts.
            if (c == '\n') {
                out.push_back(Message{current, false});
                current.clear();
                continue;
            }
            if (c == '{') {
                out.push_back(Message{current, false});
                current.clear();
                --i;   // the brace starts the next message
                continue;
            }
            current.push_back(c);
            if (current.size() > limit) {
                out.push_back(Message{current.substr(0, limit), true});
                current.clear();
            }
            continue;
        }

        // Inside a message: track quotes and braces. A quote opens a string
        // only where a scalar starts, so an apostrophe inside a plain word
        // does not.
        switch (quote) {
        case Quote::Double:
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"') {
                quote = Quote::None;
                lastSignificant = c;
            }
            break;
        case Quote::Single:
            if (c == '\'') {
                quote = Quote::None;
                lastSignificant = c;
                pendingSingle = true;   // '' inside the string is a quote, not its end
            }
            break;
        case Quote::None:
            if (pendingSingle && c == '\'') {
                quote = Quote::Single;
            } else if ((c == '"' || c == '\'') && ScalarStart(lastSignificant)) {
                quote = c == '"' ? Quote::Double : Quote::Single;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}') {
                --depth;
            }
            pendingSingle = false;
            if (!IsBlank(c)) lastSignificant = c;
            break;
        }

        if (discarding) {
            if (depth <= 0) {
                discarding = false;
                inBraces = false;
                current.clear();
            }
            continue;
        }
        current.push_back(c);
        if (depth <= 0) {
            out.push_back(Message{current, false});
            current.clear();
            inBraces = false;
        } else if (current.size() > limit) {
            out.push_back(Message{current.substr(0, limit), true});
            current.clear();
            discarding = true;
        }
    }
    // Loose text is handed out with what has arrived; a scalar cannot tell
    // where it ends, and it is refused anyway.
    if (!inBraces && !current.empty() && !discarding) {
        out.push_back(Message{current, false});
        current.clear();
    }
    return out;
}
