// The Debian package as scripts/package builds it from this build: its
// control fields, its files, its conffile and its systemd unit, unpacked into
// a throwaway folder (never installed on this machine).
#include "fixtures/Shell.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        out = new TempDir;
        std::string printed;
        const int rc = RunShell(std::string(ZZ_SOURCE_DIR) + "/scripts/package " + ZZ_BUILD_DIR + " " + out->Path(), printed);
        if (rc == 0 && !printed.empty()) deb = printed.substr(0, printed.find('\n'));
    }
    static void TearDownTestSuite()
    {
        delete out;
        out = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(deb.empty()) << "scripts/package did not build a package"; }

    std::string Field(const std::string& name)
    {
        std::string v;
        RunShell("dpkg-deb -f " + deb + " " + name, v);
        return v.substr(0, v.find('\n'));
    }

    static inline TempDir* out = nullptr;
    static inline std::string deb;
};

TEST_F(PackageTest, NamedByVersionAndArchitectureWithItsRuntimeDependencies)
{
    std::string arch;
    RunShell("dpkg --print-architecture", arch);
    arch = arch.substr(0, arch.find('\n'));
    EXPECT_EQ(deb, out->Path() + "/zezeruviv_" + ZZ_VERSION + "_" + arch + ".deb");
    EXPECT_EQ(Field("Package"), "zezeruviv");
    EXPECT_EQ(Field("Version"), ZZ_VERSION);
    EXPECT_EQ(Field("Architecture"), arch);
    const std::string depends = Field("Depends");
    // What the program links against, found by dpkg-shlibdeps, and adduser for the postinst.
    for (const char* lib : {"libavformat59", "libavcodec59", "libswscale6", "libswresample4", "libmediainfo0v5",
                            "libasound2", "libsqlite3-0", "libyaml-cpp0.7", "libcpp-httplib0.11", "libturbojpeg0",
                            "libpng16-16", "adduser"})
        EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + lib + "( |,|$)")))
            << lib << " missing from: " << depends;
}

TEST_F(PackageTest, HoldsTheProgramToolsConfigurationAndUnit)
{
    std::string list;
    ASSERT_EQ(RunShell("dpkg-deb -c " + deb, list), 0);
    for (const char* file : {"./usr/bin/zezeruviv", "./usr/bin/vdcpctl", "./usr/bin/quarnctl", "./usr/bin/testsignal",
                             "./etc/zezeruviv/config.yaml", "./lib/systemd/system/zezeruviv.service"})
        EXPECT_NE(list.find(std::string(" ") + file + "\n"), std::string::npos) << file << " missing:\n" << list;
    EXPECT_TRUE(std::regex_search(list, std::regex(R"(-rwxr-xr-x root/root +\d+ [^\n]* \./usr/bin/zezeruviv\n)")))
        << list;

    TempDir meta;
    ASSERT_EQ(RunShell("dpkg-deb -e " + deb + " " + meta.Path(), list), 0);
    EXPECT_EQ(ReadFile(meta / "conffiles"), "/etc/zezeruviv/config.yaml\n");
    struct stat st;
    ASSERT_EQ(stat((meta / "postinst").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_NE(ReadFile(meta / "postinst").find("adduser --system"), std::string::npos);
}

TEST_F(PackageTest, UnpackedConfigurationAndUnitAreSound)
{
    TempDir root;
    std::string text;
    ASSERT_EQ(RunShell("dpkg-deb -x " + deb + " " + root.Path(), text), 0);

    // The shipped configuration is the server's: logs and the catalogue's
    // database under /var, the status page on loopback.
    YAML::Node config = YAML::LoadFile(root / "etc/zezeruviv/config.yaml");
    EXPECT_EQ(config["log-files-path"].as<std::string>(), "/var/log/zezeruviv");
    EXPECT_EQ(config["database"]["path"].as<std::string>(), "/var/lib/zezeruviv");
    EXPECT_EQ(config["http"]["port"].as<int>(), 8080);
    EXPECT_EQ(config["interfaces"][0]["port"].as<int>(), 4002);

    const std::string unit = ReadFile(root / "lib/systemd/system/zezeruviv.service");
    for (const char* line : {"User=zezeruviv", "ExecStart=/usr/bin/zezeruviv /etc/zezeruviv/config.yaml",
                             "KillSignal=SIGINT", "TimeoutStopSec=", "Restart=on-failure", "LimitRTPRIO=",
                             "StateDirectory=zezeruviv", "LogsDirectory=zezeruviv", "WantedBy=multi-user.target"})
        EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;

    // systemd's own check, on a copy that starts the unpacked program.
    std::string err;
    if (RunShell("command -v systemd-analyze", err) == 0) {
        TempDir units;
        std::string copy = unit;
        copy.replace(copy.find("/usr/bin/zezeruviv "), 18, root / "usr/bin/zezeruviv");
        const std::string path = units.Write("zezeruviv.service", copy);
        EXPECT_EQ(RunShell("systemd-analyze verify --man=no " + path, err, true), 0) << err;
        EXPECT_EQ(err, "") << "systemd-analyze warns";
    }
}

}  // namespace
