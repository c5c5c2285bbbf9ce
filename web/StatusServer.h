// StatusServer: the HTTP side of the server for the master-control room and
// the station's monitoring (cpp-httplib): "/" the status page, "/status" the
// same as JSON, "/metrics" Prometheus text, "/thumbnail/<n>.jpg" output n's
// picture on air.
//
// Owned by main, which starts it after the listeners and deletes it before
// the VDCPServer; its accepting thread and workers are started by Start and
// joined by the destructor. It reads the server through StatusCollector
// only, so a request never holds a channel's lock longer than a copy. A slow
// or hostile client is bounded: a few workers with a short queue behind them
// (BoundedTaskQueue), short read and write timeouts, small requests only.
// The process ignores SIGPIPE (main), so a client gone mid-answer costs a
// failed write, nothing more.
#pragma once

#include "web/StatusCollector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}
class VDCPServer;

class StatusServer {
public:
    // Connection workers and connections that may wait for one.
    static constexpr size_t kWorkers = 16;
    static constexpr size_t kPending = 32;
    static constexpr int kTimeoutSeconds = 2;        // read, write and keep-alive
    // Requests on one kept-alive connection: a page polling once a second
    // keeps its connection (and its worker) for a while, not for ever.
    static constexpr size_t kKeepAliveRequests = 100;
    static constexpr size_t kMaxRequestBody = 1024;  // requests carry no body worth reading
    // The web threads run as batch work at this nice value: they yield the
    // CPU to the device threads and to the automation's connections, and a
    // web thread waking does not take the core from one of them.
    static constexpr int kNice = 10;

    // Makes the calling thread batch work at kNice (a web thread's first act).
    static void LowerPriority();

    StatusServer(VDCPServer& srv, const std::string& ip, int port);
    ~StatusServer();   // stops accepting, joins every thread
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving. False when the address cannot be bound, with
    // the address and the reason in `error` (the caller reports it). The port is bound exclusively:
    // a second server asking for it fails here rather than sharing it.
    bool Start(std::string& error);
    // The port bound (the one asked for, or the one the system chose for 0).
    int Port() const { return boundPort; }

private:
    void Routes();
    // Output n's picture as JPEG, encoded once per new thumbnail however many
    // clients ask; false when the output has no picture.
    bool ThumbnailJpeg(int number, std::string& jpeg);

    StatusCollector collector;
    std::string ip;   // empty: every address
    int port;
    int boundPort = 0;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;   // the accepting thread; workers belong to http's task queue
    std::mutex jpegLock;  // guards jpegs; taken alone, around a lookup or a store
    std::map<int, std::pair<uint64_t, std::string>> jpegs;   // output -> (thumbnail serial, its JPEG)
};
