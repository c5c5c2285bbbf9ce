#include "fuzz/FuzzRig.h"

#include "board/Board.h"
#include "board/SimBoard.h"
#include "server/VDCPServer.h"
#include "shell/Log.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fs = boost::filesystem;

namespace {

// The log's file for every day the run may span points at /dev/null.
void SilenceLog(const std::string& dir)
{
    fs::create_directories(dir + "/Logs");
    const time_t now = time(nullptr);
    for (int day = -1; day <= 3; ++day) {
        const time_t t = now + time_t(day) * 86400;
        struct tm lt;
        localtime_r(&t, &lt);
        char name[64];
        snprintf(name, sizeof(name), "/Logs/%i-%02i-%02i.log", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
        boost::system::error_code ec;
        fs::create_symlink("/dev/null", dir + name, ec);
    }
    logDirectory = dir;
}

}  // namespace

void FuzzRequire(bool holds, const char* what)
{
    if (holds) return;
    fprintf(stderr, "fuzz: broken: %s\n", what);
    abort();
}

FuzzRig& FuzzRig::Get()
{
    static FuzzRig rig;
    return rig;
}

FuzzRig::FuzzRig()
{
    char tmpl[] = "/tmp/zz-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("FuzzRig: mkdtemp");
        abort();
    }
    root = tmpl;
    media = root + "/media";
    fs::create_directories(media);
    SilenceLog(root);

    SimBoardConfig cfg;
    cfg.outputs = 2;
    cfg.inputs = 1;
    cfg.width = 64;
    cfg.height = 36;
    // A short frame period: a port that closes waits for its device thread's
    // current period, which at 25 fps would be most of an input's time.
    cfg.frameRateNum = 1000;
    board = std::make_shared<SimBoard>(cfg);
    Board::Install(board);
    server = std::make_unique<VDCPServer>();
    server->SetupStorage(root, media, ".mxf");
}

FuzzRig::~FuzzRig()
{
    server.reset();
    Board::Install(nullptr);
    board.reset();
    boost::system::error_code ec;
    fs::remove_all(root, ec);
}

std::string FuzzRig::OutputDevice(int number) const
{
    const char* dev = server->GetDevNameByPortNum(BYTE(number));
    return dev ? dev : "";
}

void FuzzRig::ClearMedia()
{
    boost::system::error_code ec;
    for (fs::directory_iterator it(media, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
}
