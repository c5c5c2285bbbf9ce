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

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}
class VDCPServer;

class StatusServer {
public:
    // Connection workers and connections that may wait for one.
    static constexpr size_t kWorkers = 8;
    static constexpr size_t kPending = 32;
    static constexpr int kTimeoutSeconds = 2;        // read, write and keep-alive
    static constexpr size_t kMaxRequestBody = 1024;  // requests carry no body worth reading

    StatusServer(VDCPServer& srv, const std::string& ip, int port);
    ~StatusServer();   // stops accepting, joins every thread
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving; false (logged) when the address cannot be bound.
    bool Start();
    // The port bound (the one asked for, or the one the system chose for 0).
    int Port() const { return boundPort; }

private:
    void Routes();

    StatusCollector collector;
    std::string ip;   // empty: every address
    int port;
    int boundPort = 0;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;   // the accepting thread; workers belong to http's task queue
};
