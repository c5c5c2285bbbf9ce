// QuarnFramer: cuts a TCP byte stream into Quarn messages. A message is one
// brace-delimited YAML flow mapping; TCP may cut it anywhere, so the framer
// keeps a started message across reads and hands it out once its braces
// close. Braces inside quoted strings do not count. Blanks and line ends
// between messages are skipped. Text outside braces (a bare scalar, a
// sequence) is handed out as it stands, up to the next line end, opening
// brace or the end of what has arrived, so the caller can refuse it.
//
// A message that grows past `limit` bytes without closing is refused: its
// bytes are dropped up to its closing brace, and the stream goes on after it.
//
// Not thread-safe: one framer per connection, used by its one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class QuarnFramer {
public:
    explicit QuarnFramer(size_t limit) : limit(limit) {}

    struct Message {
        std::string text;
        bool oversized = false;   // refused: `text` holds only its start
    };

    // Adds received bytes and returns the messages they complete.
    std::vector<Message> Feed(const char* data, size_t len);
    // Bytes of a started message waiting for the rest.
    size_t Pending() const { return current.size(); }

private:
    enum class Quote { None, Double, Single };

    size_t limit;
    std::string current;       // the message being assembled
    int depth = 0;             // brace level inside `current`
    Quote quote = Quote::None;
    bool escaped = false;      // the previous character was a backslash inside double quotes
    bool pendingSingle = false; // a single quote just closed; a second one would be an escaped quote
    char lastSignificant = '\0'; // last non-blank character outside quotes
    bool inBraces = false;     // `current` began with '{'
    bool discarding = false;   // dropping the rest of a refused message
};
