// The configuration reader on the files we ship and on the forms a good
// file may take. Broken files are refused by the program itself: see the
// end-to-end ProgramTest.
#include "app/ServerConfig.h"

#include <gtest/gtest.h>

namespace {

ServerConfig ReadText(const std::string& text)
{
    ServerConfig cfg("/work");
    cfg.Read([&text] { return YAML::Load(text); }, [](const std::string&, std::string&) { return true; });
    return cfg;
}

ServerConfig ReadFile(const std::string& path)
{
    ServerConfig cfg("/work");
    cfg.Read([&path] { return YAML::LoadFile(path); }, [](const std::string&, std::string&) { return true; });
    return cfg;
}

TEST(ServerConfig, TheShippedConfigurationsRead)
{
    ServerConfig shipped = ReadFile(std::string(ZZ_SOURCE_DIR) + "/debian/config.yaml");
    EXPECT_EQ("/var/log/zezeruviv", shipped.logDirectory);
    EXPECT_EQ("/var/lib/zezeruviv", shipped.databasePath);
    ASSERT_EQ(1u, shipped.interfaces.size());
    EXPECT_EQ(4002, shipped.interfaces[0].port);
    EXPECT_TRUE(shipped.httpWanted);

    ServerConfig production = ReadFile(std::string(ZZ_SOURCE_DIR) + "/config/production.yaml");
    ASSERT_EQ(3u, production.interfaces.size());
    EXPECT_EQ(protoQuarn, production.interfaces[1].proto);
    EXPECT_EQ(1, production.interfaces[1].devIndex);
    EXPECT_EQ(0, production.interfaces[2].port);   // the serial line: listed, never started

    ServerConfig demo = ReadFile(std::string(ZZ_SOURCE_DIR) + "/config/demo.yaml");
    EXPECT_NE(nullptr, demo.board);
    EXPECT_EQ(2u, demo.interfaces.size());
}

TEST(ServerConfig, GoodFormsAndDefaults)
{
    ServerConfig empty = ReadText("");
    EXPECT_EQ("/work", empty.logDirectory);
    EXPECT_EQ("/work", empty.databasePath);
    EXPECT_TRUE(empty.logDirectoryKnown);
    EXPECT_TRUE(empty.interfaces.empty());
    EXPECT_FALSE(empty.httpWanted);
    EXPECT_EQ(IdlePicture::kProtocol, empty.idlePicture);
    EXPECT_FALSE(empty.dropFrame);

    ServerConfig c = ReadText("idle-picture: black\n"
                              "http:\n"
                              "interfaces:\n"
                              "  - {type: tcpip, ip: '', protocol: QUARN, device-index: 2}\n"
                              "  - {type: tcpip, ip: 127.0.0.1, port: 6001}\n"
                              "  - {type: com}\n");
    EXPECT_EQ(IdlePicture::kBlack, c.idlePicture);
    EXPECT_TRUE(c.httpWanted);
    EXPECT_EQ(8080, c.httpPort);
    ASSERT_EQ(2u, c.interfaces.size());   // a "com" entry without a port name is no interface
    EXPECT_EQ("", c.interfaces[0].ip);
    EXPECT_EQ(6000, c.interfaces[0].port);
    EXPECT_EQ(protoQuarn, c.interfaces[0].proto);
    EXPECT_EQ(2, c.interfaces[0].devIndex);
    EXPECT_EQ(4, c.interfaces[0].line);
    EXPECT_EQ(protoVDCP, c.interfaces[1].proto);

    EXPECT_EQ(IdlePicture::kWhite, ReadText("idle-picture: white\n").idlePicture);
    EXPECT_TRUE(ReadText("timecode: drop-frame\n").dropFrame);
    EXPECT_FALSE(ReadText("timecode: non-drop-frame\n").dropFrame);
}

// Two listeners that could never both bind are a fault of the file, found
// before anything listens.
TEST(ServerConfig, OverlappingListenersAreRefused)
{
    const struct {
        const char* second;
        const char* report;
    } cases[] = {
        {"{type: tcpip, ip: 127.0.0.1, port: 4002}",
         "line 3: \"port\" 4002 on 127.0.0.1 clashes with the listener on every address at line 2"},
        {"{type: tcpip, port: 4002}",
         "line 3: \"port\" 4002 on every address clashes with the listener on every address at line 2"},
    };
    for (const auto& c : cases) {
        try {
            ReadText(std::string("interfaces:\n  - {type: tcpip, ip: '', port: 4002}\n  - ") + c.second + "\n");
            ADD_FAILURE() << c.second << " was taken";
        } catch (const ConfigError& e) {
            EXPECT_EQ("Configuration error in f.yaml " + std::string(c.report), e.Describe("f.yaml"));
            EXPECT_EQ("port", e.Key());
        }
    }
    // Different ports, or two single addresses, are fine.
    EXPECT_EQ(3u, ReadText("interfaces:\n"
                           "  - {type: tcpip, ip: '', port: 4002}\n"
                           "  - {type: tcpip, ip: 127.0.0.1, port: 4003}\n"
                           "  - {type: tcpip, ip: 127.0.0.2, port: 4003}\n")
                      .interfaces.size());
}

}  // namespace
