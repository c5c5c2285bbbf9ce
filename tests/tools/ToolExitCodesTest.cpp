// The exit codes of vdcpctl and quarnctl against the running server, as a
// script sees them.
#include "fixtures/PlayoutServer.h"
#include "fixtures/QuarnClient.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/ToolRun.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string args;
    int status;
    std::vector<std::string> shows;     // in the output
    std::vector<std::string> lacks;     // never in the output
};

void RunCases(const TempDir& dir, const std::string& tool, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = RunTool(dir, tool, c.args);
        EXPECT_EQ(c.status, r.status) << r.out;
        for (const std::string& s : c.shows) EXPECT_NE(std::string::npos, r.out.find(s)) << s << " in\n" << r.out;
        for (const std::string& s : c.lacks) EXPECT_EQ(std::string::npos, r.out.find(s)) << s << " in\n" << r.out;
    }
}

// A loopback listener that accepts connections (the kernel does, into its
// backlog) and never answers.
class SilentPeer {
public:
    SilentPeer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~SilentPeer()
    {
        if (fd >= 0) close(fd);
    }
    int port = 0;

private:
    int fd = -1;
};

std::string QuarnRequest(const std::string& id, const std::string& type, const std::string& params)
{
    return "'{_id: " + id + ", type: " + type + ", params: {port_id: Player1, " + params + "}}'";
}

}  // namespace

TEST(ToolExitCodes, VdcpctlTellsSuccessNakRefusalErrorBitsAndNoConnectionApart)
{
    PlayoutServer server(PlayoutServer::Options{});
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());
    SilentPeer silent;
    ASSERT_NE(0, silent.port);
    const int nobody = FreeLoopbackPort();
    const std::string badChecksum = " bytes 02 03 30 05 01 00";

    // In order: the server keeps a client's command port, its open ports and
    // its error bits, for the next connection.
    RunCases(dir, "vdcpctl",
             {{"every command succeeds", at + " open 1 select 1 status", 0, {"open 1: granted", "ps3 0x0000000000 []"}, {}},
              {"a frame with a bad checksum is answered NAK", at + badChecksum, 3, {"bytes: NAK 0x04"}, {}},
              {"an open port that is not granted", at + " open 9", 4, {"open 9: refused"}, {}},
              {"a failed cue shows in the error bits of the next status",
               at + " open 1 select 1 cue NOSUCHID status", 5, {"InvalidId IdNotFound"}, {}},
              {"the first failure decides and stops the rest", at + " open 9" + badChecksum + " status", 4,
               {"open 9: refused", "stopped after open"}, {"bytes:", "status:"}},
              {"-k runs the rest; the first failure still decides", "-k " + at + " open 9" + badChecksum + " status 0x01",
               4, {"open 9: refused", "bytes: NAK 0x04", "status: bitmap 0x01"}, {}},
              {"a usage error sends nothing", at + " open 2 fly", 2, {"unknown command 'fly'"}, {"open 2"}},
              {"nobody listening", "127.0.0.1:" + std::to_string(nobody) + " status", 1, {"cannot connect"}, {"status:"}},
              {"no answer in time stops the rest even with -k",
               "-k -t 300 127.0.0.1:" + std::to_string(silent.port) + " status open 1", 1,
               {"status: no answer (no answer in time)"}, {"open"}}});

    // The port opened above is still this client's: nothing was sent by the
    // usage error, so port 2 was never opened.
    const ToolRun r = RunTool(dir, "vdcpctl", at + " select 2 status 0x02");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[PortDown]")) << r.out;
}

TEST(ToolExitCodes, QuarnctlTellsSuccessRefusalAndNoAnswerApartInRequestOrder)
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 0;
    o.quarnOutput = 1;
    ClipSpec clip;
    clip.audioTracks = {1};
    o.clips = {{"CLIP0001", clip, ""}};
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "-t 3 127.0.0.1:" + std::to_string(server.QuarnPort()) + " ";
    const std::string status1 = QuarnRequest("st", "Player_GetStatus", "head_id: 1");
    const std::string later = "time: " + std::to_string(QuarnNow() + 36000000000ull);   // an hour ahead
    const int nobody = FreeLoopbackPort();

    RunCases(dir, "quarnctl",
             {{"answered ok", at + status1, 0, {"\"status\": \"ok\""}, {}},
              {"a delayed answer ok", at + QuarnRequest("cue", "Player_CueFile", "head_id: 1, media_id: CLIP0001, "
                                                                               "mark_in: 0, mark_out: 10000000"),
               0, {"\"_id\": \"cue\""}, {}},
              {"answered Error", at + QuarnRequest("nf", "Player_CueFile", "head_id: 2, media_id: NOSUCHID, "
                                                                           "mark_in: 0, mark_out: 10000000"),
               4, {"Media ID not found in DB."}, {}},
              {"one refusal among successes", at + status1 + " " + QuarnRequest("bad", "Player_GetStatus", "head_id: 3"),
               4, {"Wrong port id."}, {}},
              {"a timed start cancelled by the next is refused",
               at + QuarnRequest("p1", "Player_Play", "head_id: 1, " + later) + " " +
                   QuarnRequest("p2", "Player_Play", "head_id: 1, " + later),
               4, {"\"_id\": \"p1\"", "Cancelled", "1 request(s) not answered"}, {"\"_id\": \"p2\""}},
              {"an unanswered request before a refused one decides",
               at + QuarnRequest("p3", "Player_Play", "head_id: 1, " + later) + " " +
                   QuarnRequest("bad", "Player_GetStatus", "head_id: 3"),
               1, {"Wrong port id.", "1 request(s) not answered"}, {}},
              {"a request without a type is a usage error", at + "'{params: {port_id: Player1}}'", 2,
               {"needs a \"type\""}, {}},
              {"nobody listening", "127.0.0.1:" + std::to_string(nobody) + " " + status1, 1, {"cannot connect"}, {}}});
}
