// FuzzRig: the setting the protocol fuzz targets run in, made once per
// process: a simulated board with two outputs and one input at a small
// picture size and 1000 frames a second, one server whose catalogue is an empty folder of its own,
// and the log sent to /dev/null (a fuzzer runs millions of inputs; their log
// lines would fill a disk and slow every input down).
//
// Not thread-safe: used by the fuzzing thread only.
#pragma once

#include <memory>
#include <string>

class Board;
class VDCPServer;

// A property every input must keep; a broken one stops the run like a
// sanitizer report, so the fuzzer keeps the input.
void FuzzRequire(bool holds, const char* what);

class FuzzRig {
public:
    static FuzzRig& Get();
    ~FuzzRig();
    FuzzRig(const FuzzRig&) = delete;
    FuzzRig& operator=(const FuzzRig&) = delete;

    VDCPServer& Server() { return *server; }
    // The device an output port number names ("/dev/video0" for 1).
    std::string OutputDevice(int number) const;
    // Removes the files an input made in the storage folder (a Record Init
    // creates its clip there), so the next input meets the same catalogue.
    void ClearMedia();

private:
    FuzzRig();

    std::string root;    // temporary folder: Logs, database, media
    std::string media;
    std::shared_ptr<Board> board;
    std::unique_ptr<VDCPServer> server;
};
