// vdcpctl: a command-line VDCP client for operators and integrators. It
// connects to a server and runs the commands given, in order, on that one
// connection, printing each answer in words.
#include "vdcp/VDCPClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void Usage(FILE* to)
{
    fprintf(to,
            "usage: vdcpctl [-v] [-t MS] HOST:PORT COMMAND [ARGS] [COMMAND [ARGS]] ...\n"
            "\n"
            "Runs the commands in order on one VDCP connection and prints each answer.\n"
            "\n"
            "options:\n"
            "  -v, --variable   send and ask for IDs in the variable form (default: fixed 8 bytes)\n"
            "  -t, --timeout MS how long to wait for each answer (default 5000)\n"
            "\n"
            "commands:\n"
            "  open PORT               Open Port (PORT 1.. outputs, 0x81.. inputs)\n"
            "  select PORT             Select Port\n"
            "  close PORT              Close Port\n"
            "  cue ID                  Play Cue: the whole clip\n"
            "  cuedata ID SOM DUR      Cue With Data; SOM and DUR as HH:MM:SS:FF\n"
            "  recinit ID DUR          Record Init on the selected input port: a new clip's file\n"
            "                          for a recording of DUR (recordinit is the same)\n"
            "  record                  Record: the prepared clip records from the next frame\n"
            "  play | still | continue | stop   (stop also ends a recording)\n"
            "  status [BITMAP]         Port Status Request (default 0x7F), set bits by name\n"
            "  position [TYPE]         Position Request: 0 remaining, 1 elapsed (default), 2 in the file\n"
            "  activeid                Active ID Request\n"
            "  idlist                  ID List, followed with Next to the end: every ID\n"
            "  added | deleted         IDs Added List / IDs Deleted List: one reply\n"
            "  next                    Next: the following reply of the list last asked for\n"
            "  idrequest ID            ID Request: the clip's status flags by name\n"
            "  idsize ID               ID Size Request: the clip's duration\n"
            "  sortmode ORDER          Sort Mode: alpha (0) or fifo (1)\n"
            "  raw CMD1 CMD2 [DATA..]  any frame, bytes in hex; prints the answer as it is\n"
            "  sleep MS                waits, e.g. between a cue and its play\n");
}

bool ParseByte(const char* text, BYTE& out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (!*text || *end || v < 0 || v > 255) return false;
    out = BYTE(v);
    return true;
}

bool ParseHexByte(const char* text, BYTE& out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 16);
    if (!*text || *end || v < 0 || v > 255) return false;
    out = BYTE(v);
    return true;
}

std::string Hex(const std::vector<BYTE>& bytes)
{
    std::string s;
    char b[4];
    for (BYTE x : bytes) {
        snprintf(b, sizeof(b), "%02X ", x);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::string Join(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return "[" + s + "]";
}

// Prints an answer that carries no reply of its own: true for ACK.
bool PrintPlain(const char* what, const VDCPClient::Answer& a, const VDCPClient& c)
{
    switch (a.kind) {
    case VDCPClient::ans_Ack:
        printf("%s: ACK\n", what);
        return true;
    case VDCPClient::ans_Nak:
        printf("%s: NAK 0x%02X\n", what, a.nakFlags);
        return false;
    case VDCPClient::ans_Reply:
        printf("%s: reply %02X %02X: %s\n", what, a.cmd1, a.cmd2, Hex(a.data).c_str());
        return true;
    default:
        printf("%s: no answer (%s)\n", what, c.Error().c_str());
        return false;
    }
}

// Prints the IDs of list replies, one a line, quoted as they came (a
// fixed-form ID with its padding).
void PrintIds(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) printf("  \"%s\"\n", id.c_str());
}

// One reply of a list command: its IDs and the count left.
bool PrintListReply(const char* what, const VDCPClient::Answer& a, const VDCPClient& c)
{
    VDCPClient::IdListReply r = VDCPClient::DecodeIdList(a);
    if (!r.ok) return PrintPlain(what, a, c);
    printf("%s: %zu ID%s, %d remaining\n", what, r.ids.size(), r.ids.size() == 1 ? "" : "s", r.remaining);
    PrintIds(r.ids);
    return true;
}

bool PrintStatus(const VDCPClient::Answer& a, const VDCPClient& c)
{
    if (a.kind != VDCPClient::ans_Reply) return PrintPlain("status", a, c);
    VDCPClient::Status s = VDCPClient::DecodeStatus(a);
    const BYTE req = a.data.empty() ? 0 : a.data[0];
    printf("status: bitmap 0x%02X\n", req);
    if (req & vdcpPortStatus1) printf("  port 0x%02X  ps1 0x%02X %s\n", s.portNum, s.ps1, Join(PortStatus1Names(s.ps1)).c_str());
    if (req & vdcpPortStatus2) printf("  ps2 0x%03X %s\n", s.ps2, Join(PortStatus2Names(s.ps2)).c_str());
    if (req & vdcpPortStatus3)
        printf("  ps3 0x%010llX %s\n", (unsigned long long)s.ps3, Join(PortStatus3Names(s.ps3)).c_str());
    if (req & vdcpPortStatus4) printf("  ps4 0x%02X %s\n", s.ps4, Join(PortStatus4Names(s.ps4)).c_str());
    return s.ok;
}

struct Runner {
    VDCPClient& c;
    bool variable;
    int argc;
    char** argv;
    int i;

    const char* Next() { return i < argc ? argv[i++] : nullptr; }
    bool More() const { return i < argc && !IsCommand(argv[i]); }
    static bool IsCommand(const char* w)
    {
        static const char* const names[] = {"open", "select", "close", "cue", "cuedata", "play", "still", "continue",
                                            "stop", "status", "position", "activeid", "raw", "sleep",
                                            "idlist", "added", "deleted", "next", "idrequest", "idsize",
                                            "sortmode", "recordinit"};
        for (const char* n : names)
            if (strcmp(w, n) == 0) return true;
        return false;
    }

    // Runs one command; false on a usage error or a failed exchange.
    bool Run(const std::string& cmd, bool& usageError)
    {
        usageError = false;
        auto portArg = [&](BYTE& port) {
            const char* a = Next();
            if (!a || !ParseByte(a, port)) {
                fprintf(stderr, "vdcpctl: %s needs a port number\n", cmd.c_str());
                usageError = true;
                return false;
            }
            return true;
        };
        BYTE port;
        if (cmd == "open") {
            if (!portArg(port)) return false;
            VDCPClient::Answer a = c.OpenPort(port);
            if (a.kind != VDCPClient::ans_Reply || a.data.size() != 1) return PrintPlain("open", a, c);
            printf("open %u: %s\n", port, a.data[0] ? "granted" : "refused");
            return true;
        }
        if (cmd == "select" || cmd == "close") {
            if (!portArg(port)) return false;
            return PrintPlain(cmd.c_str(), cmd == "select" ? c.SelectPort(port) : c.ClosePort(port), c);
        }
        if (cmd == "cue") {
            const char* id = Next();
            if (!id) {
                fprintf(stderr, "vdcpctl: cue needs an ID\n");
                usageError = true;
                return false;
            }
            return PrintPlain("cue", c.PlayCue(id, variable), c);
        }
        if (cmd == "cuedata") {
            const char* id = Next();
            const char* som = Next();
            const char* dur = Next();
            std::vector<BYTE> s, d;
            if (!id || !som || !dur || !VDCPClient::ParseTimecode(som, s) || !VDCPClient::ParseTimecode(dur, d)) {
                fprintf(stderr, "vdcpctl: cuedata needs ID SOM DUR, times as HH:MM:SS:FF\n");
                usageError = true;
                return false;
            }
            return PrintPlain("cuedata", c.CueWithData(id, s, d, variable), c);
        }
        if (cmd == "recinit" || cmd == "recordinit") {
            const char* id = Next();
            const char* dur = Next();
            std::vector<BYTE> d;
            if (!id || !dur || !VDCPClient::ParseTimecode(dur, d)) {
                fprintf(stderr, "vdcpctl: %s needs ID DUR, the duration as HH:MM:SS:FF\n", cmd.c_str());
                usageError = true;
                return false;
            }
            return PrintPlain(cmd.c_str(), c.RecordInit(id, d, variable), c);
        }
        if (cmd == "record") return PrintPlain("record", c.Record(), c);
        if (cmd == "play") return PrintPlain("play", c.Play(), c);
        if (cmd == "still") return PrintPlain("still", c.Still(), c);
        if (cmd == "continue") return PrintPlain("continue", c.Continue(), c);
        if (cmd == "stop") return PrintPlain("stop", c.Stop(), c);
        if (cmd == "status") {
            BYTE bitmap = 0x7F;
            if (More() && !ParseByte(Next(), bitmap)) {
                fprintf(stderr, "vdcpctl: status takes a bitmap byte\n");
                usageError = true;
                return false;
            }
            return PrintStatus(c.PortStatus(bitmap), c);
        }
        if (cmd == "position") {
            BYTE type = 1;
            if (More() && !ParseByte(Next(), type)) {
                fprintf(stderr, "vdcpctl: position takes a type byte\n");
                usageError = true;
                return false;
            }
            VDCPClient::Answer a = c.Position(type);
            if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return PrintPlain("position", a, c);
            static const char* const kinds[] = {"remaining", "elapsed", "in file"};
            printf("position (%s): %s\n", type < 3 ? kinds[type] : "type", VDCPClient::TimecodeText(&a.data[1]).c_str());
            return true;
        }
        if (cmd == "activeid") {
            VDCPClient::Answer a = c.ActiveId(variable);
            if (a.kind != VDCPClient::ans_Reply || a.data.empty()) return PrintPlain("activeid", a, c);
            if (!a.data[0]) {
                printf("activeid: none\n");
                return true;
            }
            size_t from = variable ? 2 : 1;
            std::string id(a.data.begin() + long(std::min(from, a.data.size())), a.data.end());
            printf("activeid: \"%s\"\n", id.c_str());
            return true;
        }
        if (cmd == "idlist") {
            VDCPClient::IdListReply r = VDCPClient::DecodeIdList(c.IdList(variable));
            std::vector<std::string> ids = r.ids;
            // A reply always carries at least one ID while some remain: the
            // guard only stops a misbehaving server.
            for (size_t guard = 0; r.ok && r.remaining > 0 && guard < 70000; ++guard) {
                r = VDCPClient::DecodeIdList(c.NextIds(variable));
                ids.insert(ids.end(), r.ids.begin(), r.ids.end());
            }
            if (!r.ok) {
                printf("idlist: bad or missing reply after %zu IDs (%s)\n", ids.size(), c.Error().c_str());
                return false;
            }
            printf("idlist: %zu ID%s\n", ids.size(), ids.size() == 1 ? "" : "s");
            PrintIds(ids);
            return true;
        }
        if (cmd == "added") return PrintListReply("added", c.IdsAdded(variable), c);
        if (cmd == "deleted") return PrintListReply("deleted", c.IdsDeleted(variable), c);
        if (cmd == "next") return PrintListReply("next", c.NextIds(variable), c);
        if (cmd == "idrequest" || cmd == "idsize") {
            const char* id = Next();
            if (!id) {
                fprintf(stderr, "vdcpctl: %s needs an ID\n", cmd.c_str());
                usageError = true;
                return false;
            }
            const bool flags = cmd == "idrequest";
            VDCPClient::Answer a = flags ? c.IdRequest(id, variable) : c.IdSizeRequest(id, variable);
            const size_t want = flags ? 2 : 4;
            if (a.kind == VDCPClient::ans_Ack) {
                printf("%s \"%s\": not found%s\n", cmd.c_str(), id, flags ? "" : " or not probed yet");
                return true;
            }
            if (a.kind != VDCPClient::ans_Reply || a.data.size() != want) return PrintPlain(cmd.c_str(), a, c);
            if (flags) {
                const uint16_t f = uint16_t(a.data[0] | a.data[1] << 8);
                printf("idrequest \"%s\": 0x%03X %s\n", id, f, Join(IdStatusNames(f)).c_str());
            } else {
                printf("idsize \"%s\": %s\n", id, VDCPClient::TimecodeText(a.data.data()).c_str());
            }
            return true;
        }
        if (cmd == "sortmode") {
            const char* o = Next();
            BYTE order;
            if (o && strcmp(o, "alpha") == 0) {
                order = sortAlphabet;
            } else if (o && strcmp(o, "fifo") == 0) {
                order = sortFIFO;
            } else if (!o || !ParseByte(o, order)) {
                fprintf(stderr, "vdcpctl: sortmode needs alpha, fifo or an order byte\n");
                usageError = true;
                return false;
            }
            return PrintPlain("sortmode", c.SortMode(order), c);
        }
        if (cmd == "raw") {
            BYTE cmd1, cmd2;
            const char* a1 = Next();
            const char* a2 = Next();
            if (!a1 || !a2 || !ParseHexByte(a1, cmd1) || !ParseHexByte(a2, cmd2)) {
                fprintf(stderr, "vdcpctl: raw needs CMD1 CMD2 in hex\n");
                usageError = true;
                return false;
            }
            std::vector<BYTE> data;
            while (More()) {
                BYTE b;
                if (!ParseHexByte(Next(), b)) {
                    fprintf(stderr, "vdcpctl: raw data bytes are hex\n");
                    usageError = true;
                    return false;
                }
                data.push_back(b);
            }
            if (data.size() > 252) {
                fprintf(stderr, "vdcpctl: at most 252 data bytes\n");
                usageError = true;
                return false;
            }
            VDCPClient::Answer a = c.Send(cmd1, cmd2, data);
            if (a.kind == VDCPClient::ans_Reply)
                printf("raw: reply %02X %02X: %s%s\n", a.cmd1, a.cmd2, Hex(a.data).c_str(),
                       a.checksumOk ? "" : " (bad checksum)");
            else
                return PrintPlain("raw", a, c);
            return true;
        }
        if (cmd == "sleep") {
            const char* ms = Next();
            if (!ms || atoi(ms) < 0) {
                fprintf(stderr, "vdcpctl: sleep needs milliseconds\n");
                usageError = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(atoi(ms)));
            return true;
        }
        fprintf(stderr, "vdcpctl: unknown command '%s'\n", cmd.c_str());
        usageError = true;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    bool variable = false;
    int timeoutMs = 5000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string o = argv[i];
        if (o == "-v" || o == "--variable") {
            variable = true;
        } else if ((o == "-t" || o == "--timeout") && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            timeoutMs = atoi(argv[++i]);
        } else if (o == "-h" || o == "--help") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (i + 1 >= argc) {
        Usage(stderr);
        return 2;
    }
    const std::string target = argv[i++];
    const size_t colon = target.rfind(':');
    const int port = colon == std::string::npos ? 0 : atoi(target.c_str() + colon + 1);
    if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
        fprintf(stderr, "vdcpctl: the server is HOST:PORT, e.g. 127.0.0.1:4002\n");
        return 2;
    }
    VDCPClient c;
    c.SetTimeout(timeoutMs);
    if (!c.Connect(target.substr(0, colon), port)) {
        fprintf(stderr, "vdcpctl: %s\n", c.Error().c_str());
        return 1;
    }
    Runner r{c, variable, argc, argv, i};
    int status = 0;
    while (const char* cmd = r.Next()) {
        bool usageError = false;
        if (!r.Run(cmd, usageError)) {
            if (usageError) return 2;
            status = 1;
            if (!c.Connected()) break;
        }
    }
    return status;
}
