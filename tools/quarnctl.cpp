// quarnctl: sends Quarn requests to a server and prints its answers.
//
//   quarnctl [-t SECONDS] HOST:PORT [REQUEST ...]
//
// Each REQUEST is one YAML or JSON mapping, for example
//   '{type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}'
// Without REQUEST arguments, every non-blank line of standard input is one
// request. A request without "_id" gets one ("quarnctl-1", "quarnctl-2", ...),
// so that its answer can be told apart.
//
// Every answer is printed on a line of its own as soon as it arrives,
// delayed ones included (a cue answers when it completes, a timed start when
// the head starts). Every request is sent at once and runs whatever the
// others get; the exit code (Usage) is that of the first request, in the
// order given, that did not succeed.
#include "quarn/QuarnFramer.h"
#include "shell/Utility.h"

#include <yaml-cpp/yaml.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// Exit codes, shared in meaning with vdcpctl (which alone has 3, a NAK, and
// 5, error bits: Quarn has neither).
constexpr int kExitOk = 0;
constexpr int kExitNoConnection = 1;   // cannot connect, connection lost, not answered in time
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 4;        // answered with a status other than "ok" ("Error")

constexpr double kDefaultTimeoutSeconds = 10.0;
// Answers are cut out of the stream with the server's own framing; an answer
// is never refused for its size here.
constexpr size_t kAnswerLimit = 1 << 20;

void PrintUsage(FILE* to)
{
    fprintf(to,
            "usage: quarnctl [-t SECONDS] HOST:PORT [REQUEST ...]\n"
            "  REQUEST: a YAML or JSON mapping such as\n"
            "    '{type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}'\n"
            "  Without REQUEST, each non-blank line of standard input is one request.\n"
            "  A request without \"_id\" gets one (quarnctl-1, quarnctl-2, ...).\n"
            "  Every request is sent at once; each answer is printed as it arrives.\n"
            "\n"
            "options:\n"
            "  -t SECONDS  how long to wait for every answer (default 10)\n"
            "  -h, --help  this text\n"
            "\n"
            "exit codes (the first request, in the order given, that did not succeed decides):\n"
            "  0  every request was answered \"ok\"\n"
            "  1  no connection: cannot connect, connection lost, or not answered within SECONDS\n"
            "  2  usage error: a bad option or request; nothing was sent\n"
            "  4  refused: answered \"Error\" (a cancelled timed start is answered \"Error\",\n"
            "     \"Cancelled\")\n");
}

int Usage()
{
    PrintUsage(stderr);
    return kExitUsage;
}

int Connect(const std::string& hostPort)
{
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) return -1;
    const std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int sock = -1;
    for (addrinfo* a = found; a && sock < 0; a = a->ai_next) {
        sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock >= 0 && connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
            close(sock);
            sock = -1;
        }
    }
    freeaddrinfo(found);
    return sock;
}

}  // namespace

int main(int argc, char** argv)
{
    double timeoutSeconds = kDefaultTimeoutSeconds;
    int arg = 1;
    if (arg < argc && (strcmp(argv[arg], "-h") == 0 || strcmp(argv[arg], "--help") == 0)) {
        PrintUsage(stdout);
        return kExitOk;
    }
    if (arg < argc && strcmp(argv[arg], "-t") == 0) {
        if (arg + 1 >= argc) return Usage();
        char* end = nullptr;
        timeoutSeconds = strtod(argv[arg + 1], &end);
        if (!end || *end || timeoutSeconds <= 0) return Usage();
        arg += 2;
    }
    if (arg >= argc) return Usage();
    const std::string target = argv[arg++];

    std::vector<std::string> texts;
    for (; arg < argc; ++arg) texts.push_back(argv[arg]);
    if (texts.empty()) {
        std::string line;
        while (std::getline(std::cin, line))
            if (line.find_first_not_of(" \t\r") != std::string::npos) texts.push_back(line);
    }
    if (texts.empty()) return Usage();

    // Requests as single lines of flow YAML; for each "_id", the requests
    // that carry it and are not answered yet, oldest first.
    std::vector<std::string> lines;
    std::map<std::string, std::deque<size_t>> awaited;
    for (size_t i = 0; i < texts.size(); ++i) {
        YAML::Node request;
        try {
            request = YAML::Load(texts[i]);
        } catch (const std::exception& e) {
            fprintf(stderr, "quarnctl: request %zu is not YAML: %s\n", i + 1, e.what());
            return kExitUsage;
        }
        if (!request.IsMap()) {
            fprintf(stderr, "quarnctl: request %zu is not a mapping\n", i + 1);
            return kExitUsage;
        }
        // A server drops a request without a type unanswered.
        if (!request["type"] || !request["type"].IsScalar()) {
            fprintf(stderr, "quarnctl: request %zu needs a \"type\", the command's name\n", i + 1);
            return kExitUsage;
        }
        if (!request["_id"]) request["_id"] = "quarnctl-" + std::to_string(i + 1);
        if (!request["_id"].IsScalar()) {
            fprintf(stderr, "quarnctl: request %zu: \"_id\" must be a plain value\n", i + 1);
            return kExitUsage;
        }
        awaited[request["_id"].Scalar()].push_back(i);
        YAML::Emitter out;
        out << YAML::Flow << request;
        lines.push_back(std::string(out.c_str()) + "\n");
    }

    const int sock = Connect(target);
    if (sock < 0) {
        fprintf(stderr, "quarnctl: cannot connect to %s\n", target.c_str());
        return kExitNoConnection;
    }
    for (const std::string& l : lines) {
        if (!SendAll(sock, l.data(), l.size())) {
            fprintf(stderr, "quarnctl: the server closed the connection\n");
            close(sock);
            return kExitNoConnection;
        }
    }

    // Per request: answered, and how.
    enum class Result { Waiting, Ok, Refused };
    std::vector<Result> results(texts.size(), Result::Waiting);
    size_t left = texts.size();
    QuarnFramer framer(kAnswerLimit);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds * 1000.0));
    while (left > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd p{sock, POLLIN, 0};
        const int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        if (poll(&p, 1, wait) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n <= 0) {
            fprintf(stderr, "quarnctl: the server closed the connection\n");
            break;
        }
        for (const QuarnFramer::Message& m : framer.Feed(buf, size_t(n))) {
            printf("%s\n", m.text.c_str());
            fflush(stdout);
            try {
                YAML::Node answer = YAML::Load(m.text);
                if (!answer.IsMap() || !answer["_id"] || !answer["_id"].IsScalar()) continue;
                auto it = awaited.find(answer["_id"].Scalar());
                if (it == awaited.end() || it->second.empty()) continue;
                const YAML::Node status = answer["status"];
                const bool ok = status && status.IsScalar() && status.Scalar() == "ok";
                results[it->second.front()] = ok ? Result::Ok : Result::Refused;
                it->second.pop_front();
                --left;
            } catch (const std::exception&) {
                // Printed as it came; it answers nothing.
            }
        }
    }
    close(sock);
    if (left > 0) fprintf(stderr, "quarnctl: %zu request(s) not answered within %.1f s\n", left, timeoutSeconds);
    for (Result r : results) {
        if (r == Result::Waiting) return kExitNoConnection;
        if (r == Result::Refused) return kExitRefused;
    }
    return kExitOk;
}
