// Helpers shared by the benchmark programs (header only: every .cpp file of
// bench/ is a program of its own).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace benchkit {

inline double CpuSeconds(const rusage& r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Starts a program; its process id, or -1.
inline pid_t Start(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for a program Start began; its exit status, or -1.
inline int Wait(pid_t pid, rusage* usage)
{
    if (pid < 0) return -1;
    int status = 0;
    if (wait4(pid, &status, 0, usage) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program and waits for it; its exit status, or -1.
inline int Run(const std::vector<std::string>& args, rusage* usage) { return Wait(Start(args), usage); }

// Runs the ffmpeg program `args` (which write `tmp`) and moves its output to
// `path`; the absolute path, or empty when it failed.
inline std::string MakeCached(const std::vector<std::string>& args, const std::string& tmp, const std::string& path)
{
    rusage ru{};
    printf("making %s with the ffmpeg program ...\n", path.c_str());
    fflush(stdout);
    if (Run(args, &ru) != 0) return "";
    std::filesystem::rename(tmp, path);
    return std::filesystem::absolute(path).string();
}

// The benchmark clip: 1080-line 25 fps interlaced MPEG-2 4:2:2 long GOP at
// 50 Mb/s with four mono PCM tracks, `seconds` long, made once with the
// ffmpeg program into bench-cache/ under the working directory. Empty when
// it cannot be made.
inline std::string MakeHdClip(int seconds)
{
    std::filesystem::create_directories("bench-cache");
    std::string path = "bench-cache/hd422_25i_4mono_" + std::to_string(seconds) + "s.mxf";
    if (std::filesystem::exists(path)) return std::filesystem::absolute(path).string();
    std::string tmp = path + ".tmp";
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25"};
    for (int i = 0; i < 4; i++) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(400 + 200 * i) +
                                                          ":sample_rate=48000"});
    }
    args.insert(args.end(), {"-t", std::to_string(seconds), "-map", "0:v"});
    for (int i = 1; i <= 4; i++) args.insert(args.end(), {"-map", std::to_string(i) + ":a"});
    args.insert(args.end(), {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-b:v", "50M", "-maxrate", "50M",
                             "-bufsize", "17825792", "-g", "12", "-bf", "2", "-flags", "+ildct+ilme", "-top", "1",
                             "-c:a", "pcm_s24le", "-f", "mxf", tmp});
    return MakeCached(args, tmp, path);
}

// The p-th percentile (0..100) of `v`, nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(p / 100.0 * double(v.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > v.size()) rank = v.size();
    return v[rank - 1];
}

}  // namespace benchkit

namespace benchkit {

// CPU seconds (user + system) a process has used so far, from /proc; -1 when unknown.
inline double ProcessCpuSeconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1.0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name (which may hold blanks) start after ')'.
    const char* p = strrchr(buf, ')');
    if (!p) return -1.0;
    unsigned long long utime = 0, stime = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1.0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A video-only 25 fps clip of `width` x `height` (display aspect `aspect`,
// such as "4:3"), `seconds` long, coded with `codec` ("mpeg2video" or
// "dnxhd" for DNxHR LB, which takes UHD), interlaced or not; made once with
// the ffmpeg program into bench-cache/. Empty when it cannot be made.
inline std::string MakeSizedClip(int width, int height, int seconds, const std::string& aspect,
                                 const std::string& codec, bool interlaced)
{
    std::filesystem::create_directories("bench-cache");
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string path = "bench-cache/" + codec + "_" + size + (interlaced ? "i" : "p") + "_" + std::to_string(seconds) +
                       "s.mxf";
    if (std::filesystem::exists(path)) return std::filesystem::absolute(path).string();
    std::string tmp = path + ".tmp";
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + size + ":rate=25", "-t", std::to_string(seconds),
                                     "-vf", "setdar=" + aspect, "-c:v", codec, "-pix_fmt", "yuv422p"};
    if (codec == "dnxhd") args.insert(args.end(), {"-profile:v", "dnxhr_lb"});
    if (codec == "mpeg2video") args.insert(args.end(), {"-b:v", "50M", "-g", "12", "-bf", "2"});
    if (interlaced) args.insert(args.end(), {"-flags", "+ildct+ilme", "-top", "1"});
    args.insert(args.end(), {"-f", "mxf", tmp});
    return MakeCached(args, tmp, path);
}

// The threads of a process (`pid`, 0: this one) by name: CPU nanoseconds run
// (from /proc/<pid>/task/<tid>/schedstat, which counts to the nanosecond, where
// stat counts in clock ticks) summed over the threads of each name, and the
// number of threads. Threads name themselves with pthread_setname_np.
struct ThreadCpu {
    double ms = 0;
    int threads = 0;
};
using ThreadTimes = std::map<pid_t, std::pair<std::string, double>>;   // tid -> name, CPU ms

inline ThreadTimes ReadThreadTimes(pid_t pid = 0)
{
    ThreadTimes out;
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const pid_t tid = pid_t(atol(entry.path().filename().c_str()));
        std::string name;
        if (FILE* f = fopen((entry.path() / "comm").c_str(), "r")) {
            char buf[64] = {};
            if (fgets(buf, sizeof(buf), f)) name = buf;
            fclose(f);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        unsigned long long ns = 0;
        if (FILE* f = fopen((entry.path() / "schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &ns) != 1) ns = 0;
            fclose(f);
        }
        out[tid] = {name, double(ns) / 1e6};
    }
    return out;
}

// CPU each thread name used between two readings. A thread that was not
// there at `before` counts from zero; one gone by `after` is not counted, so
// read both while the threads of interest run.
inline std::map<std::string, ThreadCpu> ThreadCpuBetween(const ThreadTimes& before, const ThreadTimes& after)
{
    std::map<std::string, ThreadCpu> out;
    for (const auto& [tid, now] : after) {
        auto it = before.find(tid);
        const double was = it != before.end() && it->second.first == now.first ? it->second.second : 0.0;
        ThreadCpu& t = out[now.first];
        t.ms += now.second - was;
        t.threads++;
    }
    return out;
}

// Resident memory of this process in MiB, from /proc/self/status (VmRSS).
inline double ResidentMiB(pid_t pid = 0)
{
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status");
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
    fclose(f);
    return kb / 1024.0;
}

}  // namespace benchkit
