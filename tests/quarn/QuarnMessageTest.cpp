// Quarn messages: request parameters, answer layouts, and the cutting of a
// TCP stream into messages.
#include "quarn/QuarnCommand.h"
#include "quarn/QuarnFramer.h"

#include <gtest/gtest.h>

namespace {

QuarnCommand Request(const std::string& yaml) { return QuarnCommand(YAML::Load(yaml), 5); }

std::vector<std::string> Texts(const std::vector<QuarnFramer::Message>& msgs)
{
    std::vector<std::string> t;
    for (const auto& m : msgs) t.push_back(m.oversized ? "OVERSIZED" : m.text);
    return t;
}

}  // namespace

TEST(QuarnCommand, HeadNumberComesFromPortAndHeadIds)
{
    struct {
        const char* params;
        int head;
    } cases[] = {
        {"{port_id: Player1, head_id: 1}", 1},
        {"{port_id: Player1, head_id: '2'}", 2},
        {"{port_id: Player1-main, head_id: 2}", 2},
        {"{port_id: player1, head_id: 1}", 0},
        {"{port_id: Player, head_id: 1}", 0},
        {"{port_id: Player1, head_id: 12}", 0},
        {"{port_id: Player1, head_id: x}", 0},
        {"{port_id: Player1, head_id: 3}", 3},
        {"{port_id: Player1, head_id: [1]}", 0},
        {"{head_id: 1}", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.head, Request(std::string("{_id: 1, type: t, params: ") + c.params + "}").GetPortId()) << c.params;
    EXPECT_EQ(0, Request("{_id: 1, type: t}").GetPortId());
}

TEST(QuarnCommand, TimesAreReadIn100NanosecondUnitsAndGivenInMicroseconds)
{
    struct {
        const char* text;
        bool ok;
        int64_t micro;
    } cases[] = {
        {"1230", true, 123},
        {"1239", true, 123},
        {"'  1239abc'", true, 123},
        {"0", true, 0},
        {"'-20'", true, -2},
        {"18446744073709551606", true, -1},   // 2^64-10: -10 seen as signed, then divided
        {"abc", false, 0},
        {"''", false, 0},
        {"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        QuarnCommand r = Request(std::string("{_id: 1, type: t, params: {mark_in: ") + c.text + "}}");
        uint64_t v = 77;
        EXPECT_EQ(c.ok, r.GetTimeMircoS("mark_in", &v)) << c.text;
        EXPECT_EQ(c.ok ? uint64_t(c.micro) : 77u, v) << c.text;
    }
    uint64_t v = 0;
    EXPECT_FALSE(Request("{_id: 1, type: t}").GetTimeMircoS("mark_in", &v));
}

TEST(QuarnCommand, ValidityTypeAndParamsNeverThrowOnOddShapes)
{
    EXPECT_TRUE(QuarnCommand::IsComValid(YAML::Load("{_id: ~, type: ~}")));
    for (const char* text : {"{_id: 1}", "{type: x}", "42", "[1, 2]", "", "~"})
        EXPECT_FALSE(QuarnCommand::IsComValid(YAML::Load(text))) << text;
    EXPECT_EQ("UnknownType", Request("{type: x}").GetType());
    EXPECT_EQ("", QuarnCommand().GetParam("port_id"));
    // Shapes the handlers cannot read make the command fail (the port logs it).
    EXPECT_ANY_THROW(Request("{_id: 1, type: {a: b}}").GetType());
    EXPECT_ANY_THROW(Request("{_id: 1, type: x, params: 5}").GetParam("port_id"));
    EXPECT_EQ(nullptr, QuarnCommand().MakeResponse(true, nullptr));
}

TEST(QuarnCommand, AnswersKeepTheRequestIdTypeAndSocketInKeyOrder)
{
    QuarnCommand r = Request("{type: Player_Stop, _id: 7, params: {}}");
    auto ok = r.MakeResponse(true, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(5, ok->Socket());
    YAML::Emitter e1;
    e1 << YAML::Flow << ok->Body();
    EXPECT_STREQ("{_id: 7, type: Player_Stop, status: ok}", e1.c_str());

    auto err = r.MakeResponse(false, "Wrong port id.");
    YAML::Emitter e2;
    e2 << YAML::Flow << err->Body();
    EXPECT_STREQ("{_id: 7, type: Player_Stop, status: Error, message: Wrong port id.}", e2.c_str());

    ChannelStatus st;
    st.position = 20000000;
    st.mediaId = "clip";
    st.status = "Play";
    st.lastPlay = 17000000000000000ull;
    auto status = r.GenerateStatus(st);
    YAML::Emitter e3;
    e3 << YAML::DoubleQuoted << YAML::Flow << YAML::BeginSeq << status->Body();
    EXPECT_STREQ("[{\"_id\": \"7\", \"type\": \"Player_Stop\", \"status\": \"ok\", \"data\": {\"position\": \"20000000\", "
                 "\"mediaId\": \"clip\", \"source\": \"0\", \"status\": \"Play\", \"speed\": \"1\", "
                 "\"play_start\": \"17000000000000000\"}}",
                 e3.c_str());
}

TEST(QuarnFramer, CutsMessagesWhereverTheStreamIsCut)
{
    const std::string a = "{_id: 1, type: x, params: {port_id: Player1}}";
    const std::string b = "{\"_id\": \"2\", \"type\": \"y\"}";
    const std::string stream = "\n  " + a + "\r\n" + b;
    // Every cut of the stream into two reads gives the same two messages.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        QuarnFramer f(4095);
        std::vector<std::string> got = Texts(f.Feed(stream.data(), cut));
        for (const std::string& t : Texts(f.Feed(stream.data() + cut, stream.size() - cut))) got.push_back(t);
        EXPECT_EQ((std::vector<std::string>{a, b}), got) << "cut at " << cut;
        EXPECT_EQ(0u, f.Pending());
    }
}

TEST(QuarnFramer, QuotesHideBracesAndLooseTextIsHandedOutLineByLine)
{
    struct {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"{a: \"}{\"}{b: 'x}''y'}", {"{a: \"}{\"}", "{b: 'x}''y'}"}},
        {"{a: \"q\\\"}\"}", {"{a: \"q\\\"}\"}"}},
        {"{a: don't}{b: 1}", {"{a: don't}", "{b: 1}"}},
        {"42\n[1, 2]\n{a: 1}", {"42", "[1, 2]", "{a: 1}"}},
        {"junk{a: 1}", {"junk", "{a: 1}"}},
        {"{a: {b: 1}", {}},
    };
    for (const auto& c : cases) {
        QuarnFramer f(4095);
        EXPECT_EQ(c.out, Texts(f.Feed(c.in.data(), c.in.size()))) << c.in;
    }
}

TEST(QuarnFramer, AMessageLongerThanTheLimitIsRefusedAndTheStreamGoesOn)
{
    QuarnFramer f(16);
    const std::string in = "{a: \"" + std::string(40, '}') + "\", b: {c: 1}}{d: 2}";
    std::vector<std::string> got;
    for (char c : in)
        for (const std::string& t : Texts(f.Feed(&c, 1))) got.push_back(t);
    EXPECT_EQ((std::vector<std::string>{"OVERSIZED", "{d: 2}"}), got);
}
