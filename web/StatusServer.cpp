#include "web/StatusServer.h"

#include "channels/DeviceRegistry.h"
#include "shell/ThreadBody.h"
#include "shell/Log.h"
#include "web/BoundedTaskQueue.h"
#include "web/JpegEncoder.h"
#include "web/StatusFormat.h"
#include "web/StatusPage.h"

#include <httplib.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

StatusServer::StatusServer(VDCPServer& srv, const std::string& address, int p)
    : collector(srv), ip(address), port(p), http(new httplib::Server)
{
    http->new_task_queue = [] { return new BoundedTaskQueue(kWorkers, kPending); };
    http->set_read_timeout(kTimeoutSeconds, 0);
    http->set_write_timeout(kTimeoutSeconds, 0);
    http->set_keep_alive_timeout(kTimeoutSeconds);
    http->set_keep_alive_max_count(kKeepAliveRequests);
    // An answer goes out whole at once: on a kept-alive connection Nagle's
    // wait for the client's delayed ACK would add 40 ms to every request.
    http->set_tcp_nodelay(true);
    http->set_payload_max_length(kMaxRequestBody);
    // The library's default socket options include SO_REUSEPORT, with which
    // a second server on the same port binds it too and the kernel shares
    // the connections between the two. SO_REUSEADDR alone lets a restart
    // bind at once while the last run's connections sit in TIME_WAIT, and
    // still refuses a port someone listens on.
    http->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Only a status page shows thumbnails: the outputs make them from now on.
    DeviceRegistry::Instance().WantThumbnails(true);
    Routes();
}

StatusServer::~StatusServer()
{
    http->stop();
    if (thread.joinable()) thread.join();
    DeviceRegistry::Instance().WantThumbnails(false);
}

bool StatusServer::Start(std::string& error)
{
    const std::string host = ip.empty() ? "0.0.0.0" : ip;
    boundPort = port;
    bool bound;
    // The library closes the socket and frees its address list after a
    // failed bind or listen, neither of which changes errno: what is left
    // in it is the reason.
    errno = 0;
    if (port == 0) {
        boundPort = http->bind_to_any_port(host);
        bound = boundPort > 0;
    } else {
        bound = http->bind_to_port(host, port);
    }
    if (!bound) {
        const int err = errno;
        std::string why = err ? strerror(err) : "the address cannot be bound";
        if (!why.empty()) why[0] = char(tolower(static_cast<unsigned char>(why[0])));
        error = "Status page: cannot listen on " + host + ":" + std::to_string(port) + ": " + why;
        return false;
    }
    thread = std::thread([this] {
        LowerPriority();
        RunThreadBody("StatusServer", [this] { http->listen_after_bind(); });
    });
    MsgToLog(L_MSG, "Status page on http://%s:%i/\n", host.c_str(), boundPort);
    return true;
}

void StatusServer::LowerPriority()
{
    const sched_param none{};
    if (int err = pthread_setschedparam(pthread_self(), SCHED_BATCH, &none))
        MsgToLog(L_WARN, "Status page: a web thread cannot run as batch work (error %i).\n", err);
    // On Linux a nice value set for a thread's ID applies to that thread only.
    if (setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kNice) != 0)
        MsgToLog(L_WARN, "Status page: cannot lower the priority of a web thread (error %i).\n", errno);
}

bool StatusServer::ThumbnailJpeg(int number, std::string& jpeg)
{
    Thumbnail t;
    if (!collector.Thumbnail(number, t)) return false;
    {
        std::lock_guard<std::mutex> lk(jpegLock);
        auto it = jpegs.find(number);
        if (it != jpegs.end() && it->second.first == t.serial) {
            jpeg = it->second.second;
            return true;
        }
    }
    if (!JpegEncoder::Encode(t, jpeg)) return false;
    std::lock_guard<std::mutex> lk(jpegLock);
    jpegs[number] = {t.serial, jpeg};
    return true;
}

void StatusServer::Routes()
{
    http->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(StatusPage::Html(), "text/html; charset=utf-8");
    });
    http->Get("/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(StatusFormat::Json(collector.Collect(false)), "application/json");
    });
    http->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(StatusFormat::Metrics(collector.Collect(true)), "text/plain; version=0.0.4; charset=utf-8");
    });
    http->Get(R"(/thumbnail/(\d{1,3})\.jpg)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string jpeg;
        if (!ThumbnailJpeg(std::atoi(req.matches[1].str().c_str()), jpeg)) {
            res.status = 404;
            res.set_content("No picture on this output.\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(jpeg, "image/jpeg");
    });
}
