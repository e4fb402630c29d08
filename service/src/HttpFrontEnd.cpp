#include "HttpFrontEnd.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "ColorProfileHandler.h"
#include "ConnectionRules.h"
#include "DaemonLoop.h"
#include "Configuration.h"
#include "DecodeService.h"
#include "foundation/Error.h"
#include "foundation/HeapGiveBack.h"
#include "InfoService.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOLogWriterInf.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVStatus.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"
#include "OutputParams.h"
#include "PipelineParams.h"
#include "SceneParams.h"
#include "StatsService.h"
#include "pipeline/RequestInterruptScope.h"
#include "foundation/URI.h"

namespace Norvane {

namespace {

constexpr std::int32_t kDefaultPort = 8888;
constexpr std::int32_t kDefaultOpenImages = 2048;
constexpr const char* kJsonType = "application/json";

// How long stop lets the daemon deliver replies while none of them moves,
// counted from the end of the last request's work or the last byte a client
// took; a client that stops reading must not keep the server alive for ever.
constexpr std::chrono::seconds kReplyGrace{10};
// The most stop waits for replies that move, from the end of the work: a
// client that takes a byte now and then must not keep the worker from
// ending either.
constexpr std::chrono::seconds kMovingReplyBound{60};
// How long stop waits with requests set aside and none moving before it
// lets the first of them go whatever room there is: the room may be held
// by replies whose clients never take them.
constexpr std::chrono::seconds kStalledStop{1};

constexpr NVStatus kInterrupted = 50031;
// What the access handler decided on a request's head, kept with the
// request until the daemon calls once more with the whole request read.
// Only then does the work begin or the refusal go out: a connection
// suspended, or a reply queued, on the head alone is closed after its reply,
// and the client's next request would pay for a new connection.
enum HeadVerdict {
    kHeadAccepted,
    kUnsupportedEndpoint,
    kManyHostHeaders,
    kNoHostHeader,
    kForeignHost,
    kQueriesOverBudget,
    kHeadVerdictCount
};
struct Refusal {
    unsigned int httpStatus;
    int code;
    const char* message;
};
const Refusal kRefusals[kHeadVerdictCount] = {
    {MHD_HTTP_OK, 0, nullptr},
    {MHD_HTTP_BAD_REQUEST, 3, "unsupported endpoint"},
    {MHD_HTTP_BAD_REQUEST, 3, "the request has more than one Host header"},
    {MHD_HTTP_BAD_REQUEST, 3, "the request has no Host header"},
    {MHD_HTTP_BAD_REQUEST, 3, "the host is not a loopback name"},
    {MHD_HTTP_SERVICE_UNAVAILABLE, 8,
     "the queries held by open connections fill their share of maxmemory; try again later"},
};
// The share of "maxmemory" that the copies of the queries of open
// connections may take together: each connection keeps its query from the
// request line until its request is handed over, and a client may hold
// thousands of long ones.
constexpr std::uint64_t kQueryShareOfMemory = 16;

// The Host header names this machine's loopback interface: 127.0.0.1,
// localhost or [::1], with or without a port. A request without one (an
// HTTP/1.0 client) passes here; browsers always send it.
bool isLoopbackHost(const char* host)
{
    if (!host) {
        return true;
    }
    std::string_view name(host);
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = name.substr(close + 1);
        name = name.substr(0, close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1 ||
                              rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
            return false;
        }
        return name == "[::1]";
    }
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        const std::string_view port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        name = name.substr(0, colon);
    }
    if (name == "127.0.0.1") {
        return true;
    }
    constexpr std::string_view kLocalhost = "localhost";
    if (name.size() != kLocalhost.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kLocalhost[i]) {
            return false;
        }
    }
    return true;
}

// Counts a request's Host headers: HTTP/1.1 asks for exactly one, and a
// second may name another host than the one that was checked.
MHD_Result countHostHeader(void* count, MHD_ValueKind, const char* key, const char*)
{
    if (key && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++*static_cast<int*>(count);
    }
    return MHD_YES;
}

// The request's Host headers are well formed: one for HTTP/1.1 (none or one
// for HTTP/1.0), naming a loopback host.
HeadVerdict hostHeaderVerdict(MHD_Connection* connection, const char* version)
{
    int hosts = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &countHostHeader, &hosts);
    if (hosts > 1) {
        return kManyHostHeaders;
    }
    if (hosts == 0 && version && std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0) {
        return kNoHostHeader;
    }
    if (!isLoopbackHost(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) {
        return kForeignHost;
    }
    return kHeadAccepted;
}

// The request announces a body: a Content-Length other than 0, or any
// Transfer-Encoding (a chunked body, even an empty one, comes in chunks).
bool carriesBody(MHD_Connection* connection)
{
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        return true;
    }
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length) {
        return false;
    }
    const std::string_view digits(length);
    return digits.find_first_not_of("0 \t") != std::string_view::npos;
}

// What the watches of one request have learnt of a client that shut its
// sending side. Such a client may still wait for its reply (HTTP/1.0
// scripts, "nc -N"), and one that closed the whole connection looks the same
// until something is sent to it: then its system answers with a reset. So
// once the request has run a little while after the shut, an HTTP/1.1
// client is sent an interim "100 Continue", which every HTTP/1.1 client
// takes before its reply; a closed one resets the connection and its request
// stops. An HTTP/1.0 client may not be sent one: its request runs to the
// end, and a client that has closed is noticed when its reply is sent.
//
// While requests of clients still open wait for room, such an HTTP/1.0
// client's request does not keep the room it runs in: it gives its room
// back and waits behind them (RequestScheduler::Room::giveWay), to be
// answered in full once they have gone.
struct ClientState {
    // An interim reply may be sent (the request is HTTP/1.1).
    bool interimAllowed = false;
    // When the shut was first seen, in steady_clock ticks; 0 before.
    std::atomic<std::int64_t> shutSince{0};
    std::atomic<bool> interimSent{false};
    // The request's room, asked whether the run gives way; null where it
    // never does.
    const RequestScheduler::Room* room = nullptr;
    // Asked whether other requests wait for a thread.
    const RequestScheduler* scheduler = nullptr;
    // The run was stopped to give way.
    std::atomic<bool> givingWay{false};
};

// The client has shut its sending side (or closed): the poll says so, or
// a peek finds the end of the stream. `events` is what a poll for POLLIN
// and POLLRDHUP gave.
bool sendingSideShut(MHD_socket fd, short events)
{
    if ((events & POLLRDHUP) != 0) {
        return true;
    }
    char byte = 0;
    return (events & POLLIN) != 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The connection's client has shut its sending side (or closed).
bool clientHasShut(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info || info->connect_fd == MHD_INVALID_SOCKET) {
        return false;
    }
    pollfd p{info->connect_fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && sendingSideShut(p.fd, p.revents);
}

// Stops a request's work once its client can no longer receive its reply:
// nobody is left to take it, and stopping the server must not wait for it.
// A client that only shut its sending side is still there (see
// ClientState). Requests whose clients wait are answered in full, also
// while stopping, whatever the endpoint or format: "quit" waits for them,
// and what a file's own claims could make long is bounded where it is
// parsed.
class ConnectionWatch : public NVIInterruptDelegate {
public:
    ConnectionWatch(MHD_Connection* connection, ClientState* client) : client(client)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        fd = info ? info->connect_fd : MHD_INVALID_SOCKET;
    }

    NVStatus checkInterrupt() override
    {
        if (fd == MHD_INVALID_SOCKET) {
            return NV_SUCCESS;
        }
        // Stages ask once per row, hundreds of times per tile request; a
        // poll is a system call, so the socket is looked at once per
        // interval and a closed client is noticed within it.
        const auto now = std::chrono::steady_clock::now();
        if (polled && now - lastPoll < kPollInterval) {
            return NV_SUCCESS;
        }
        const bool first = !polled;
        polled = true;
        lastPoll = now;
        // The connection is suspended, so the daemon does not touch the
        // socket meanwhile; a peek reads nothing away.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return NV_SUCCESS;
        }
        // A reset, or a connection that can send no more.
        if ((p.revents & (POLLHUP | POLLERR)) != 0) {
            return kInterrupted;
        }
        return sendingSideShut(fd, p.revents) ? askShutClient(now, first) : NV_SUCCESS;
    }

private:
    // How long a request runs after its client shut its sending side before
    // the client is asked whether it still listens: quick replies go out
    // without an interim one.
    static constexpr std::chrono::milliseconds kShutGrace{200};
    static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

    // `first`: the shut was there at the run's first look, before it did
    // any work.
    NVStatus askShutClient(std::chrono::steady_clock::time_point now, bool first)
    {
        if (!client) {
            return NV_SUCCESS;
        }
        if (!client->interimAllowed) {
            if (client->givingWay.load(std::memory_order_relaxed) || (client->room && client->room->givesWay())) {
                client->givingWay.store(true, std::memory_order_relaxed);
                return kInterrupted;
            }
            return NV_SUCCESS;
        }
        const std::int64_t ticks = std::max<std::int64_t>(1, now.time_since_epoch().count());
        std::int64_t since = 0;
        if (client->shutSince.compare_exchange_strong(since, ticks, std::memory_order_relaxed)) {
            // A client that had shut (or closed) before its run began is
            // asked at once where other requests wait for a thread: clients
            // that left with their requests queued would each cost the
            // grace's worth of work to those behind them (at "threads" 1,
            // seconds for a few dozen).
            if (!first || !client->scheduler || client->scheduler->getNumQueued() == 0) {
                return NV_SUCCESS;
            }
            since = ticks - std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShutGrace).count();
        }
        if (ticks - since < std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShutGrace).count() ||
            client->interimSent.exchange(true, std::memory_order_relaxed)) {
            // Once it has gone out, a closed client's reset shows in the
            // poll.
            return NV_SUCCESS;
        }
        // Sent whole or not at all: only into an empty send queue, where it
        // always fits.
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) {
            client->interimSent.store(false, std::memory_order_relaxed);
            return NV_SUCCESS;
        }
        if (::send(fd, kInterim.data(), kInterim.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EPIPE || errno == ECONNRESET) {
                return kInterrupted;
            }
            client->interimSent.store(false, std::memory_order_relaxed);
        }
        return NV_SUCCESS;
    }

    static constexpr std::chrono::milliseconds kPollInterval{2};
    ClientState* client;
    MHD_socket fd = MHD_INVALID_SOCKET;
    bool polled = false;
    std::chrono::steady_clock::time_point lastPoll;
};

// A "/decode" request's delegate: the colour profiles of the request, the
// connection watch, and the bound on the reply the server renders in memory.
class HttpDecodeDelegate : public ColorProfileHandler {
public:
    HttpDecodeDelegate(const ParameterBag& requestBag, ConnectionWatch& watch, std::uint64_t maxOutputBytes,
                       RequestScheduler::Room& room)
        : ColorProfileHandler(requestBag), watch(watch), maxOutputBytes(maxOutputBytes), room(room)
    {
    }
    NVIInterruptDelegate* getInterruptDelegate() override { return &watch; }
    std::uint64_t getMaxOutputBytes() override { return maxOutputBytes; }
    // The reply stays in memory until the daemon has sent it, let it go or
    // moved it to a file: its room stays booked with it, no longer counted
    // among the requests at work.
    void keepWorkingMemory(ImageCache::WorkingMemory& memory) override
    {
        replyMemory = std::move(memory);
        replyMemory.finishWork();
    }
    // A request never waits for room on its thread: the scheduler books it
    // or sets the request aside, and a run that falls short mid-way is set
    // aside again for all it needs.
    ImageCache::WorkingMemory reserveWorkingMemory(ImageCache& cache, std::uint64_t bytes) override
    {
        return room.book(cache, bytes);
    }
    void roomFellShort(ImageCache::WorkingMemory& held) override { room.fellShort(held); }
    ImageCache::RoomBooker* getCopyBooker() override { return &room; }

    ImageCache::WorkingMemory replyMemory;

private:
    ConnectionWatch& watch;
    std::uint64_t maxOutputBytes;
    RequestScheduler::Room& room;
};

// A small reply's bytes and the room they are booked at, both given back
// when the daemon destroys the response: once sent, or when its connection
// goes.
struct MemoryReply {
    std::uint8_t* buffer = nullptr;
    ImageCache::WorkingMemory memory;
};

void freeMemoryReply(void* kept)
{
    auto* reply = static_cast<MemoryReply*>(kept);
    std::free(reply->buffer);
    delete reply;
}

MHD_Response* copiedResponse(const std::string& text)
{
    return MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
}

MHD_Response* errorResponse(int code, const char* message)
{
    NVLogHandle().logStatus(static_cast<NVStatus>(code), message);
    return copiedResponse(HttpFrontEnd::errorBody(code, message));
}

} // namespace

// The daemon's record of one accepted request, from the first call of the
// access handler until the daemon reports the request finished. The request
// task leaves its reply here; the daemon sends it once the connection is
// resumed. Outlives the task, which never touches it after resuming.
struct HttpFrontEnd::Request {
    explicit Request(HttpFrontEnd& owner) : frontEnd(owner) {}
    ~Request()
    {
        if (MHD_Response* left = response.exchange(nullptr)) {
            MHD_destroy_response(left);
        }
        frontEnd.requestGone();
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    HttpFrontEnd& frontEnd;
    // Set by the task before it resumes the connection, taken by the daemon.
    std::atomic<MHD_Response*> response{nullptr};
    unsigned int httpStatus = 0;
    ClientState client;
};

// What the daemon keeps in its per-request pointer, from the request line
// until it reports the request finished.
struct HttpFrontEnd::Exchange {
    explicit Exchange(HttpFrontEnd* owner) : frontEnd(owner) {}
    ~Exchange() { releaseQuery(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Frees the query's copy and gives its bytes back to the budget.
    void releaseQuery()
    {
        std::string().swap(query);
        if (frontEnd && bookedQueryBytes != 0) {
            frontEnd->queryBytes.fetch_sub(bookedQueryBytes, std::memory_order_relaxed);
        }
        bookedQueryBytes = 0;
    }

    HttpFrontEnd* frontEnd;
    // The query as sent, after the '?' and still escaped.
    std::string query;
    // The path, decoded and cut short for the message, when it holds an
    // encoded NUL; empty otherwise.
    std::string refusedPath;
    // What the copy books against the front end's query budget.
    std::uint64_t bookedQueryBytes = 0;
    // The copy would have passed the budget: the request is refused.
    bool overBudget = false;
    // The request is HTTP/1.1: its client takes interim replies.
    bool interimAllowed = false;
    // Whether the head was judged, and how.
    bool judged = false;
    HeadVerdict verdict = kHeadAccepted;
    // Set once the request is handed to its task.
    std::unique_ptr<Request> request;
};

// Runs keepOnce every kKeeperTick, and when woken, until stopped.
struct HttpFrontEnd::Keeper {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool woken = false;
    std::thread thread;
};

HttpFrontEnd::HttpFrontEnd()
    : imageCache(1, 1024 * 1024), serverBag(nullptr), connectionRules(std::make_unique<ConnectionRules>()),
      daemonLoop(std::make_unique<DaemonLoop>())
{
}

HttpFrontEnd::~HttpFrontEnd() { stop(); }

bool HttpFrontEnd::start()
{
    if (daemon) {
        return true;
    }
    const NVLogHandle log;
    log.info("starting imbrix-worker");

    const std::int32_t port = serverBag.getValue<std::int32_t>("port", kDefaultPort);
    log.info("port: %d", port);
    const std::int32_t openImages = serverBag.getValue<std::int32_t>("openimages", kDefaultOpenImages);
    log.info("max number of open images: %d", openImages);
    const std::uint64_t maxMemory = serverBag.getValue<std::uint64_t>("maxmemory", kDefaultMaxMemory);
    log.info("max memory to be used: %llu", static_cast<unsigned long long>(maxMemory));
    imageCache.setLimits(openImages, maxMemory);
    maxReplyBytes = maxMemory / 4;
    maxQueryBytes = maxMemory / kQueryShareOfMemory;
    setDecodeLimits(maxMemory);

    const std::int32_t threads =
        serverBag.getValue<std::int32_t>("threads", oneapi::tbb::info::default_concurrency());
    // None would run no request; the task scheduler does not survive arenas
    // far beyond any machine's cores (100000 crashed it when it stopped).
    constexpr std::int32_t kMaxThreads = 4096;
    if (threads < 1 || threads > kMaxThreads) {
        ParameterBag::convertError("threads", serverBag.getValue("threads"));
    }
    log.info("number of worker threads: %d", threads);
    // Each connection's memory for a request's head and a reply's head: a
    // request line longer than about that is refused with 414.
    const std::uint64_t connectionMemory =
        serverBag.getValue<std::uint64_t>("connectionmemory", ConnectionRules::kDefaultConnectionMemory);
    if (connectionMemory < ConnectionRules::kMinConnectionMemory ||
        connectionMemory > ConnectionRules::kMaxConnectionMemory) {
        ParameterBag::convertError("connectionmemory", serverBag.getValue("connectionmemory"));
    }
    if (!scheduler) {
        scheduler = std::make_unique<RequestScheduler>(imageCache);
        scheduler->setFinished([this] { taskFinished(); });
        scheduler->start(threads);
    }

    // The start-up line shows colour correction off when unset, while
    // "/decode" requests treat it as on.
    log.info("color correct images: %s", serverBag.getValue<bool>("colorcorrect", false) ? "yes" : "no");
    const auto profileText = [this](const char* key) {
        return serverBag.getValue(key).is_null() ? std::string("not setup") : serverBag.getValue<std::string>(key);
    };
    log.info("rgb icc profile: %s", profileText("rgbcolorprofile").c_str());
    log.info("cmyk icc profile: %s", profileText("cmykcolorprofile").c_str());

    if (port < 0 || port > 65535) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        stopping = false;
    }
    imageCache.setWaitsEnded(NV_SUCCESS);
    // Loopback only: the server answers the desktop application on this
    // machine and no one else.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<MHD_OptionItem> connectionOptions = connectionRules->daemonOptions(maxMemory, connectionMemory);
    // What the daemon's connections hold lies outside the requests' room
    // but within "maxmemory": their share comes out of the account. What a
    // closed connection and its requests held is freed memory the heap gives
    // back by the same rule as the requests' own, or the room it leaves to
    // replies would be taken twice.
    connectionRules->setMemoryNotice([this](std::int64_t bytes) {
        imageCache.addOutsideMemory(bytes);
        if (bytes < 0) {
            HeapGiveBack::noteFreedInProcess(-bytes);
        }
    });
    // epoll rather than select, so that connections are not capped at
    // select's 1024 descriptors. The daemon's events are waited for by a
    // thread of ours (DaemonLoop), not the daemon's own.
    daemon = MHD_start_daemon(MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_EPOLL,
                              static_cast<std::uint16_t>(port), nullptr, nullptr, &HttpFrontEnd::accessHandler, this,
                              MHD_OPTION_EXTERNAL_LOGGER, &HttpFrontEnd::logDaemonMessage,
                              static_cast<void*>(NVLogHandle::getProcessLogWriter()), MHD_OPTION_SOCK_ADDR,
                              reinterpret_cast<sockaddr*>(&address), MHD_OPTION_NOTIFY_COMPLETED,
                              &HttpFrontEnd::requestCompleted, this, MHD_OPTION_URI_LOG_CALLBACK,
                              &HttpFrontEnd::takeQuery, this, MHD_OPTION_ARRAY, connectionOptions.data(),
                              MHD_OPTION_END);
    if (daemon && !daemonLoop->start(daemon)) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
    if (daemon) {
        connectionRules->start(daemon);
        replyKeeper.setDiskBound(maxMemory);
        replyKeeper.start();
        startKeeper();
    }
    return daemon != nullptr;
}

void HttpFrontEnd::stop()
{
    if (daemon) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            stopping = true;
        }
        // No new connections from here on; the listening socket is ours to
        // close once the daemon has ended.
        const MHD_socket listener = MHD_quiesce_daemon(daemon);
        // No request comes any more that a thread kept for light ones
        // would serve: heavy requests may take every thread.
        if (scheduler) {
            imageCache.setHeavyLimit(scheduler->getRunners());
        }
        {
            // Every request taken before the stop is done and answered,
            // those queued and those set aside to wait for room too: each
            // runs in its turn as it would have. Every task must have
            // resumed its connection before the daemon goes.
            std::unique_lock<std::mutex> lock(pendingMutex);
            std::int64_t seen = pendingTasks;
            auto moved = std::chrono::steady_clock::now();
            while (!pendingChanged.wait_for(lock, kKeeperTick, [this] { return pendingTasks == 0; })) {
                const auto now = std::chrono::steady_clock::now();
                if (pendingTasks != seen) {
                    seen = pendingTasks;
                    moved = now;
                } else if (now - moved >= kStalledStop) {
                    // Nothing at work will give room back: the first
                    // request set aside goes now.
                    lock.unlock();
                    if (imageCache.admitFirstWhileStopping()) {
                        moved = now;
                    }
                    lock.lock();
                }
            }
            // The replies they left go out whole to clients that take them;
            // one that takes nothing for the send bound is dropped by the
            // connection rules, still at work. The grace, counted from the
            // end of the work and from the last byte any client took, ends
            // the wait where nothing moves at all.
            const auto workEnded = std::chrono::steady_clock::now();
            auto graceFrom = workEnded;
            while (!pendingChanged.wait_for(lock, kKeeperTick, [this] { return pendingRequests == 0; })) {
                lock.unlock();
                graceFrom = std::max(graceFrom, connectionRules->getLastReplyProgress());
                const auto now = std::chrono::steady_clock::now();
                const bool over = now - graceFrom >= kReplyGrace || now - workEnded >= kMovingReplyBound;
                lock.lock();
                if (over) {
                    break;
                }
            }
        }
        stopKeeper();
        replyKeeper.stop();
        connectionRules->stop();
        daemonLoop->stop();
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        if (listener != MHD_INVALID_SOCKET) {
            ::close(listener);
        }
        NVLogHandle().info("stopped imbrix-worker");
    }
    {
        std::unique_lock<std::mutex> lock(pendingMutex);
        pendingChanged.wait(lock, [this] { return pendingTasks == 0; });
    }
    scheduler.reset();
    resetDecodeLimits();
}

std::uint16_t HttpFrontEnd::getPort() const
{
    if (!daemon) {
        return 0;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

// The query's arguments are not recorded in the connection's memory (the
// daemon would need some 56 bytes per argument, and when they did not fit it
// left the connection without any answer): the query is taken out of the
// request line before the daemon parses it and split here.
void* HttpFrontEnd::takeQuery(void* frontEnd, const char* uri, MHD_Connection*)
{
    auto* self = static_cast<HttpFrontEnd*>(frontEnd);
    auto* exchange = new (std::nothrow) Exchange(self);
    if (!exchange || !uri) {
        // Without its record the request's connection is closed.
        return exchange;
    }
    // The line is the daemon's own buffer, which it parses next; a request
    // line it holds is at most as long as the connection's memory.
    char* const text = const_cast<char*>(uri);
    char* const mark = std::strchr(text, '?');
    // The daemon decodes the path in place, and the path it hands on ends
    // at an encoded NUL: "/info%00..." would be served as "/info", a path
    // the client never sent. Such a request is refused once its head is in.
    const std::string_view sentPath(text, mark ? static_cast<std::size_t>(mark - text) : std::strlen(text));
    if (sentPath.find("%00") != std::string_view::npos) {
        try {
            std::string decoded(sentPath);
            decoded.resize(MHD_http_unescape(decoded.data()));
            exchange->refusedPath = shortenedForMessage(decoded);
        } catch (const std::bad_alloc&) {
            delete exchange;
            return nullptr;
        }
    }
    if (!mark) {
        return exchange;
    }
    const std::size_t length = std::strlen(mark);
    // The copy is booked before it is made. A query that would pass the
    // budget is not copied, and its request is refused once its head is in;
    // one alone is always taken, whatever its length, which the connection's
    // memory bounds.
    const std::uint64_t cost = length;
    std::uint64_t held = self->queryBytes.load(std::memory_order_relaxed);
    do {
        if (held != 0 && held + cost > self->maxQueryBytes) {
            exchange->overBudget = true;
            break;
        }
    } while (!self->queryBytes.compare_exchange_weak(held, held + cost, std::memory_order_relaxed));
    if (!exchange->overBudget) {
        exchange->bookedQueryBytes = cost;
        try {
            exchange->query.assign(mark + 1, length - 1);
        } catch (const std::bad_alloc&) {
            delete exchange;
            return nullptr;
        }
    }
    // The daemon has found the query already and parses it next: it finds
    // it empty, and the path ends at the '?'.
    std::fill(mark, mark + length, '\0');
    return exchange;
}

MHD_Result HttpFrontEnd::accessHandler(void* frontEnd, MHD_Connection* connection, const char* path,
                                       const char* method, const char* version, const char*,
                                       std::size_t* uploadDataSize,
                                       void** requestPointer)
{
    auto* self = static_cast<HttpFrontEnd*>(frontEnd);
    auto* exchange = static_cast<Exchange*>(*requestPointer);
    if (!exchange) {
        return MHD_NO;
    }
    if (Request* request = exchange->request.get()) {
        // Called again after the task resumed the connection: its reply is
        // ready.
        MHD_Response* response = request->response.exchange(nullptr, std::memory_order_acq_rel);
        const MHD_Result queued = queueResponse(connection, response, nullptr, request->httpStatus);
        // The reply is queued: the daemon reads no more before it has sent
        // it. The connection's timeout goes back to everyone's, so that
        // the connections the daemon looks at on every round stay those
        // with a reply to take (see resumeWithReply).
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, ConnectionRules::kIdleTimeoutSeconds);
        return queued;
    }
    // A body sent with the GET is read and dropped.
    if (*uploadDataSize != 0) {
        ConnectionRules::bodyRead(connection, *uploadDataSize);
        *uploadDataSize = 0;
        return MHD_YES;
    }
    if (exchange->judged) {
        // The whole request is in: the work begins, or the refusal goes out,
        // now. What an earlier request left in this thread's status record
        // (the details of another file's failure) must not show in this
        // one's answer.
        StatusData::clear();
        if (exchange->verdict == kHeadAccepted) {
            return self->dispatchRequest(connection, path, *exchange);
        }
        const Refusal& refusal = kRefusals[exchange->verdict];
        MHD_Response* response = errorResponse(refusal.code, refusal.message);
        // A connection refused for the memory that connections hold is
        // closed after its answer, which gives back the daemon's memory for
        // it too.
        if (response && exchange->verdict == kQueriesOverBudget &&
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") != MHD_YES) {
            MHD_destroy_response(response);
            response = nullptr;
        }
        return queueResponse(connection, response, kJsonType, refusal.httpStatus);
    }
    // The head is in whole: the connection's head bound no longer runs.
    ConnectionRules::headArrived(connection);
    if (!method || std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        return MHD_NO;
    }
    // No endpoint takes a body, and one that arrives slowly would hold the
    // connection without a bound: refused at its head, before any of it is
    // read, and the connection closed (what follows the head is no request).
    if (carriesBody(connection)) {
        MHD_Response* response = errorResponse(3, "the request carries a body; no endpoint takes one");
        if (response && MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") != MHD_YES) {
            MHD_destroy_response(response);
            response = nullptr;
        }
        return queueResponse(connection, response, kJsonType, MHD_HTTP_CONTENT_TOO_LARGE);
    }
    // A web page that rebinds its own name to 127.0.0.1 must not reach the
    // images of this machine through its visitors' browsers.
    HeadVerdict verdict = hostHeaderVerdict(connection, version);
    const std::string_view endpoint = path ? path : "";
    // A path cut short at an encoded NUL is refused for the NUL, whatever
    // is left of it.
    if (verdict == kHeadAccepted && exchange->refusedPath.empty() && endpoint != "/info" && endpoint != "/stats" &&
        endpoint != "/decode") {
        verdict = kUnsupportedEndpoint;
    }
    if (verdict == kHeadAccepted && exchange->overBudget) {
        verdict = kQueriesOverBudget;
    }
    exchange->judged = true;
    exchange->verdict = verdict;
    exchange->interimAllowed = version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    return MHD_YES;
}

MHD_Result HttpFrontEnd::dispatchRequest(MHD_Connection* connection, const char* path, Exchange& exchange)
{
    try {
        // Refused as an argument holding an encoded NUL is.
        if (!exchange.refusedPath.empty()) {
            ParameterBag::convertError("path", exchange.refusedPath);
        }
        const std::string_view endpoint = path ? path : "";
        if (endpoint == "/info") {
            return enqueueRequest<InfoRequestHandler>(connection, exchange);
        }
        if (endpoint == "/stats") {
            return enqueueRequest<StatsRequestHandler>(connection, exchange);
        }
        return enqueueRequest<DecodeRequestHandler>(connection, exchange);
    } catch (const Error& e) {
        // Refused before any work began (a query argument the bag cannot
        // take): the client still gets its answer.
        return sendError(connection, MHD_HTTP_BAD_REQUEST, e.getCode(), e.what());
    } catch (const std::exception& e) {
        return sendError(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, 1, e.what());
    } catch (...) {
        return MHD_NO;
    }
}

template <class Handler>
MHD_Result HttpFrontEnd::enqueueRequest(MHD_Connection* connection, Exchange& exchange)
{
    if (!admitRequest()) {
        // Stopping: the request is refused by closing its connection.
        return MHD_NO;
    }
    auto request = std::make_unique<Request>(*this);
    request->client.interimAllowed = exchange.interimAllowed;
    request->client.scheduler = scheduler.get();
    std::unique_ptr<RequestHandler> handler;
    try {
        handler = std::make_unique<Handler>(connection, request.get(), serverBag, imageCache);
        addQueryArguments(exchange.query, handler->requestBag);
    } catch (...) {
        taskFinished();
        throw;
    }
    // The request bag holds the arguments now; the copy is not kept for as
    // long as the request runs.
    exchange.releaseQuery();

    if (handler->answerAtOnce()) {
        MHD_Response* const response = request->response.exchange(nullptr, std::memory_order_acq_rel);
        const unsigned int httpStatus = request->httpStatus;
        handler.reset();
        taskFinished();
        return queueResponse(connection, response, nullptr, httpStatus);
    }
    exchange.request = std::move(request);
    MHD_suspend_connection(connection);
    try {
        scheduler->submit(handler.get());
        handler.release();
    } catch (const std::exception& e) {
        // The connection is suspended already; answer it through the usual
        // road rather than pulling it back in the middle of this call.
        handler->setReply(errorResponse(1, e.what()), kJsonType, MHD_HTTP_INTERNAL_SERVER_ERROR);
        handler.reset();
        taskFinished();
        resumeWithReply(connection);
    }
    return MHD_YES;
}

void HttpFrontEnd::resumeWithReply(MHD_Connection* connection)
{
    // On resuming a connection the daemon reads from it before it asks for
    // the reply, and closes it without one when it finds the end of the
    // stream: a client that shut its sending side after its request would
    // lose the reply. Whether the shut has arrived yet cannot be told here,
    // since it may come at any moment until the daemon reads. A connection
    // with a timeout of its own the daemon looks at first, on every round,
    // before it reads from any: so every resumed connection gets one (just
    // longer than the others'), its reply is queued before any read, and
    // the access handler gives it back the common timeout then.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, ConnectionRules::kIdleTimeoutSeconds + 1);
    DaemonLoop& loop = *daemonLoop;
    MHD_resume_connection(connection);
    loop.wake();
}

void HttpFrontEnd::addQueryArguments(std::string& query, ParameterBag& bag)
{
    // Split as the daemon splits a query: pieces between '&' (an empty one
    // at the very end is no argument), the name up to the first '=', '+'
    // for a blank and %HH escapes decoded, in place.
    std::size_t begin = 0;
    while (begin < query.size()) {
        const std::size_t amper = std::min(query.find('&', begin), query.size());
        // Looked for within the piece only, so that a query of many pieces
        // without '=' costs its length, not its length squared.
        const auto pieceEnd = query.begin() + static_cast<std::ptrdiff_t>(amper);
        const std::size_t equals =
            static_cast<std::size_t>(std::find(query.begin() + static_cast<std::ptrdiff_t>(begin), pieceEnd, '=') -
                                     query.begin());
        const auto unescape = [&query](std::size_t from, std::size_t to) {
            std::replace(query.begin() + static_cast<std::ptrdiff_t>(from),
                         query.begin() + static_cast<std::ptrdiff_t>(to), '+', ' ');
            query[to] = '\0';
            return std::string_view(query.data() + from, MHD_http_unescape(query.data() + from));
        };
        const bool hasValue = equals < amper;
        // A key refused for an encoded NUL is named as it was sent: decoded,
        // it would read as a shorter key, one the client never sent.
        const std::string_view sentKey(query.data() + begin, equals - begin);
        const bool keyHasNul = sentKey.find("%00") != std::string_view::npos;
        const std::string refusedKey = keyHasNul ? std::string(sentKey) : std::string();
        // The terminating NUL of the last piece is the string's own.
        const std::string_view key = unescape(begin, equals);
        const std::string_view value = hasValue ? unescape(equals + 1, amper) : std::string_view();
        // An encoded NUL would cut the text short and let another file or
        // value be used than the one sent.
        if (keyHasNul || value.find('\0') != std::string_view::npos) {
            ParameterBag::convertError(keyHasNul ? refusedKey : std::string(key), std::string(value));
        }
        // Both texts end in a NUL of their own here.
        addQueryArgument(&bag, MHD_GET_ARGUMENT_KIND, key.data(), hasValue ? value.data() : nullptr);
        begin = amper + 1;
    }
}

MHD_Result HttpFrontEnd::addQueryArgument(void* requestBag, MHD_ValueKind kind, const char* key, const char* value)
{
    if (kind != MHD_GET_ARGUMENT_KIND || !key) {
        return MHD_YES;
    }
    // A name without '=' has no value; it reads as an empty text.
    static_cast<ParameterBag*>(requestBag)->insert(std::string(key), std::string(value ? value : ""));
    return MHD_YES;
}

void HttpFrontEnd::requestCompleted(void*, MHD_Connection* connection, void** requestPointer,
                                    MHD_RequestTerminationCode)
{
    ConnectionRules::requestFinished(connection);
    delete static_cast<Exchange*>(*requestPointer);
    *requestPointer = nullptr;
}

void HttpFrontEnd::keepOnce()
{
    // Requests set aside whose clients have gone leave the line; those
    // whose clients may have gone go behind the others.
    if (scheduler) {
        scheduler->watchSetAside();
    }
    // Replies not taken within the hold, nor being taken fast enough to be
    // gone within another, give their room to the requests waiting, oldest
    // first; their writer moves them.
    replyKeeper.moveDue(imageCache.getNumWaiting() != 0);
}

void HttpFrontEnd::startKeeper()
{
    if (keeper) {
        return;
    }
    keeper = std::make_unique<Keeper>();
    keeper->thread = std::thread([this, state = keeper.get()] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait_for(lock, kKeeperTick, [state] { return state->stop || state->woken; });
            if (state->stop) {
                return;
            }
            state->woken = false;
            lock.unlock();
            try {
                keepOnce();
            } catch (...) {
                // Out of memory: the next round tries again.
            }
            lock.lock();
        }
    });
}

void HttpFrontEnd::wakeKeeper()
{
    if (!keeper) {
        return;
    }
    {
        const std::lock_guard lock(keeper->mutex);
        keeper->woken = true;
    }
    keeper->changed.notify_all();
}

void HttpFrontEnd::stopKeeper()
{
    if (!keeper) {
        return;
    }
    {
        const std::lock_guard lock(keeper->mutex);
        keeper->stop = true;
    }
    keeper->changed.notify_all();
    keeper->thread.join();
    keeper.reset();
}

std::size_t HttpFrontEnd::getNumSetAside() const
{
    return scheduler ? scheduler->getNumSetAside() : 0;
}

std::size_t HttpFrontEnd::getNumQueued() const { return scheduler ? scheduler->getNumQueued() : 0; }

std::size_t HttpFrontEnd::getNumConnections() const { return connectionRules->getNumConnections(); }

std::size_t HttpFrontEnd::getNumKeptReplies() const { return replyKeeper.getNumKept(); }

bool HttpFrontEnd::admitRequest()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (stopping || !scheduler) {
        return false;
    }
    ++pendingTasks;
    ++pendingRequests;
    return true;
}

void HttpFrontEnd::requestGone()
{
    // Notified under the lock, so stop cannot go on and destroy the front
    // end while this thread still touches it.
    std::lock_guard<std::mutex> lock(pendingMutex);
    --pendingRequests;
    pendingChanged.notify_all();
}

void HttpFrontEnd::taskFinished()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    --pendingTasks;
    pendingChanged.notify_all();
}

void HttpFrontEnd::logDaemonMessage(void* logWriter, const char* format, va_list args)
{
    auto* writer = static_cast<NVIOLogWriterInf*>(logWriter);
    if (!writer || writer->getLevel() < static_cast<std::int32_t>(NV_LOG_ERROR)) {
        return;
    }
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) {
        return;
    }
    // The daemon ends its messages with a line end; the writer adds its own.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    writer->write(NV_LOG_ERROR, text);
}

std::string HttpFrontEnd::errorBody(int code, const char* message)
{
    nlohmann::json error = {{"code", static_cast<std::uint32_t>(code)}, {"message", message ? message : ""}};
    if (code != 1) {
        const char* raw = getRawStatusString(static_cast<NVStatus>(code));
        if (std::strcmp(raw, "unknown status") != 0) {
            error["details"] = getStatusMessage(static_cast<NVStatus>(code));
        }
    }
    // Messages may carry operating-system texts that are not valid UTF-8;
    // the reply goes out with those bytes replaced.
    return nlohmann::json{{"error", std::move(error)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MHD_Result HttpFrontEnd::sendError(MHD_Connection* connection, unsigned int httpStatus, int code, const char* message)
{
    return queueResponse(connection, errorResponse(code, message), kJsonType, httpStatus);
}

MHD_Result HttpFrontEnd::queueResponse(MHD_Connection* connection, MHD_Response* response, const char* contentType,
                                       unsigned int httpStatus)
{
    if (!response) {
        return MHD_NO;
    }
    if (contentType && MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType) != MHD_YES) {
        MHD_destroy_response(response);
        return MHD_NO;
    }
    // A client that has shut its sending side sends no further request:
    // its connection closes after the reply to the last one it sent. Kept
    // open, the daemon would not see the end of the stream again (it
    // arrived with the requests) and the client would wait for the idle
    // timeout.
    if (!MHD_get_response_header(response, MHD_HTTP_HEADER_CONNECTION) &&
        ConnectionRules::isLastOfShutClient(connection) &&
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") != MHD_YES) {
        MHD_destroy_response(response);
        return MHD_NO;
    }
    const MHD_Result result = MHD_queue_response(connection, httpStatus, response);
    MHD_destroy_response(response);
    if (result == MHD_YES) {
        ConnectionRules::replyQueued(connection);
    }
    return result;
}

// --- request handlers ---

HttpFrontEnd::RequestHandler::RequestHandler(MHD_Connection* connection, Request* request,
                                             const ParameterBag& serverBag, ImageCache& imageCache)
    : connection(connection), requestBag(&serverBag), imageCache(imageCache), serverBag(serverBag), request(request)
{
}

HttpFrontEnd::RequestHandler::~RequestHandler() = default;

RequestScheduler::Client HttpFrontEnd::RequestHandler::probeClient()
{
    if (ConnectionWatch(connection, &request->client).checkInterrupt() != NV_SUCCESS) {
        return RequestScheduler::Client::Gone;
    }
    if (!request->client.interimAllowed && clientHasShut(connection)) {
        return RequestScheduler::Client::Shut;
    }
    return RequestScheduler::Client::Open;
}

bool HttpFrontEnd::RequestHandler::run()
{
    // What the request reads of the server bag stays alive while it runs,
    // whatever "update-config" replaces meanwhile.
    const ParameterBag::ReadScope serverScope(serverBag);
    // Request threads serve one request after another: the status record
    // starts empty, so that a failure without details of its own never
    // shows those of an earlier request.
    StatusData::clear();
    try {
        // Only the run's own watches let it give way: the keeper's probe of the
        // request set aside never does, and nothing touches the request
        // once its connection is resumed.
        struct GiveWayScope {
            ClientState& client;
            GiveWayScope(ClientState& client, const RequestScheduler::Room& room) : client(client)
            {
                client.room = &room;
            }
            ~GiveWayScope()
            {
                client.room = nullptr;
                client.givingWay.store(false, std::memory_order_relaxed);
            }
        } giveWayScope(request->client, getRoom());
        try {
            // A request whose wait was ended (its client went) learns it
            // before it opens anything again.
            getRoom().throwIfEnded();
            const std::string image = requestBag.getRequiredValue<std::string>("image");
            const URI location(NVFileSpec(image.c_str(), NVFileSpec::kUTF8));
            // The request's work stops when its client leaves, wherever it
            // runs: opening a file (walking its boxes, parsing its metadata)
            // happens before any stage carries the request's delegate.
            ConnectionWatch requestWatch(connection, &request->client);
            const RequestInterruptScope interruptScope(&requestWatch);
            process(location);
            if (request->client.givingWay.load(std::memory_order_relaxed)) {
                // A stage went on past the stop: what it made is not whole.
                setReply(nullptr, nullptr, 0);
                giveWay();
            }
        } catch (const RoomAwaited&) {
            // Set aside, the connection still suspended.
            return true;
        } catch (const Error& e) {
            if (request->client.givingWay.load(std::memory_order_relaxed)) {
                try {
                    giveWay();
                } catch (const RoomAwaited&) {
                    return true;
                } catch (const Error& ended) {
                    setReply(errorResponse(ended.getCode(), ended.what()), kJsonType, MHD_HTTP_BAD_REQUEST);
                }
            } else {
                setReply(errorResponse(e.getCode(), e.what()), kJsonType, MHD_HTTP_BAD_REQUEST);
            }
        } catch (const std::exception& e) {
            setReply(errorResponse(1, e.what()), kJsonType, MHD_HTTP_INTERNAL_SERVER_ERROR);
        } catch (...) {
            setReply(errorResponse(1, "unknown exception"), kJsonType, MHD_HTTP_INTERNAL_SERVER_ERROR);
        }
    } catch (...) {
        // Not even the error reply could be made; the daemon closes the
        // connection when it finds no reply.
    }
    // Last: from here on the daemon may finish the request at any moment.
    request->frontEnd.resumeWithReply(connection);
    return false;
}

void HttpFrontEnd::RequestHandler::logRequest(const char* name) const
{
    NVIOLogWriterInf* writer = NVLogHandle::getProcessLogWriter();
    if (!writer || writer->getLevel() < static_cast<std::int32_t>(NV_LOG_INFO)) {
        return;
    }
    std::ostringstream text;
    requestBag.dump(text);
    NVLogHandle(writer).info("/%s => %s", name, text.str().c_str());
}

void HttpFrontEnd::RequestHandler::giveWay()
{
    // The keeper puts the requests of the other clients that may have gone
    // behind those of open clients at once, rather than on its next round.
    request->frontEnd.wakeKeeper();
    getRoom().giveWay();
}

void HttpFrontEnd::RequestHandler::setReply(MHD_Response* response, const char* contentType, unsigned int httpStatus)
{
    if (response && contentType &&
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType) != MHD_YES) {
        MHD_destroy_response(response);
        response = nullptr;
    }
    request->httpStatus = httpStatus;
    if (MHD_Response* replaced = request->response.exchange(response, std::memory_order_acq_rel)) {
        MHD_destroy_response(replaced);
    }
}

void HttpFrontEnd::DecodeRequestHandler::process(const URI& location)
{
    if (!getRoom().isRerun()) {
        logRequest("decode");
    }
    const std::unique_ptr<SceneParams> scene = SceneParams::create(requestBag);
    const std::unique_ptr<OutputParams> output = OutputParams::create(requestBag);
    PipelineParams pipeline;
    pipeline.init(requestBag);

    NVIODynamicMemStream stream;
    NVStatus status = stream.initialize(4096, 2.0f);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not create memory stream");
    }
    status = stream.open();
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not open memory stream");
    }

    ConnectionWatch watch(connection, &request->client);
    HttpFrontEnd& frontEnd = request->frontEnd;
    HttpDecodeDelegate delegate(requestBag, watch, frontEnd.maxReplyBytes, getRoom());
    DecodeService::decode(imageCache, location, pipeline, *scene, *output, stream, delegate);

    const std::uint32_t size = stream.getSize();
    std::uint8_t* buffer = nullptr;
    status = stream.detachBuffer(buffer);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not get the output memory buffer");
    }
    // The stream grew its buffer by doubling: the slack goes back before
    // the reply waits for its client, and the reply is booked at its size.
    if (size > 0) {
        if (void* fitted = std::realloc(buffer, size)) {
            buffer = static_cast<std::uint8_t*>(fitted);
        }
    }
    delegate.replyMemory.shrinkTo(size);
    MHD_Response* response = size >= ReplyKeeper::kMovableReplyBytes
                                 ? frontEnd.replyKeeper.makeResponse(buffer, size, delegate.replyMemory)
                                 : memoryResponse(buffer, size, delegate.replyMemory);
    setReply(response, output->getMimeType(), MHD_HTTP_OK);
}

MHD_Response* HttpFrontEnd::DecodeRequestHandler::memoryResponse(std::uint8_t* buffer, std::uint32_t size,
                                                                 ImageCache::WorkingMemory& memory)
{
    auto* kept = new (std::nothrow) MemoryReply();
    if (!kept) {
        std::free(buffer);
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create the response");
    }
    kept->buffer = buffer;
    kept->memory = std::move(memory);
    // The stream allocated the buffer with malloc, freed with the reply;
    // the image goes out without a copy.
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(size, buffer, &freeMemoryReply, kept);
    if (!response) {
        freeMemoryReply(kept);
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create the response");
    }
    return response;
}

void HttpFrontEnd::InfoRequestHandler::process(const URI& location)
{
    logRequest("info");
    PipelineParams pipeline;
    pipeline.init(requestBag);
    std::string json;
    InfoService::info(imageCache, json, location, pipeline);
    setReply(copiedResponse(json), kJsonType, MHD_HTTP_OK);
}

bool HttpFrontEnd::InfoRequestHandler::answerAtOnce()
{
    try {
        const ParameterBag::ReadScope serverScope(serverBag);
        if (requestBag.getValue("image").is_null()) {
            return false;
        }
        const std::string image = requestBag.getRequiredValue<std::string>("image");
        const URI location(NVFileSpec(image.c_str(), NVFileSpec::kUTF8));
        PipelineParams pipeline;
        pipeline.init(requestBag);
        std::string json;
        if (!InfoService::knownInfo(imageCache, json, location, pipeline)) {
            return false;
        }
        logRequest("info");
        setReply(copiedResponse(json), kJsonType, MHD_HTTP_OK);
        return true;
    } catch (...) {
        // Whatever went wrong, the task meets it again and answers it.
        return false;
    }
}

void HttpFrontEnd::StatsRequestHandler::process(const URI& location)
{
    if (!getRoom().isRerun()) {
        logRequest("stats");
    }
    PipelineParams pipeline;
    pipeline.init(requestBag);
    std::string json;
    ConnectionWatch watch(connection, &request->client);
    StatsService::stats(imageCache, json, location, pipeline, &watch, &getRoom());
    setReply(copiedResponse(json), kJsonType, MHD_HTTP_OK);
}

} // namespace Norvane
