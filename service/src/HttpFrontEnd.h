#pragma once
// The server mode's request side: a libmicrohttpd daemon on 127.0.0.1 whose
// thread (a DaemonLoop) only checks each request, copies its query into a request bag,
// suspends the connection and hands the request to a TBB worker thread. The
// worker runs the decode, info or stats service, leaves the reply with the
// request and resumes the connection; the daemon then sends the reply. So the
// daemon's thread never waits on image work, and at most "threads" requests
// are processed at once while the others wait in TBB's queue. The request
// scheduler runs the tasks: a "/decode" or "/stats" that finds no room for
// all it needs in the cache's account does not wait on its worker thread:
// it is set aside in the cache's line, its connection still suspended, and
// its task is run again once its room is booked. A keeper thread has the
// scheduler watch the clients of requests set aside, and moves large
// replies that clients do not take to files while requests wait for room.
// An "/info"
// whose description a cached copy of the image already keeps is answered on
// the daemon's thread: handing it to a worker would cost many times the
// work itself in wake-ups. That needs a look at the file, so it is done only
// for images on a local file system; one on a network or FUSE file system
// that stops answering would stall every connection of the server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <microhttpd.h>

#include "ImageCache.h"
#include "ParameterBag.h"
#include "RequestScheduler.h"
#include "ReplyKeeper.h"

namespace Norvane {

class ConnectionRules;
class DaemonLoop;
class URI;

class HttpFrontEnd {
public:
    class RequestHandler;
    class DecodeRequestHandler;
    class InfoRequestHandler;
    class StatsRequestHandler;

    // A cache for 1 reader and 1 MiB, nothing started, an empty server bag.
    HttpFrontEnd();
    // Stops, then destroys the bag and the cache.
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd&) = delete;
    HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

    // Reads the server options, sizes the cache, starts the worker threads
    // and the daemon. True when the daemon runs. Throws Error (3) for an
    // option of a wrong form.
    bool start();
    // Stops taking requests, waits until every request already taken has
    // been answered, then ends the daemon and the worker threads. Safe to
    // call twice.
    void stop();

    ImageCache& getImageCache() { return imageCache; }
    ParameterBag& getServerBag() { return serverBag; }
    // The port the daemon listens on; 0 when it does not run.
    std::uint16_t getPort() const;
    // The bytes of query copies that open connections hold now.
    std::uint64_t getQueryBytes() const { return queryBytes.load(std::memory_order_relaxed); }

    // The daemon's callbacks.
    static MHD_Result accessHandler(void* frontEnd, MHD_Connection* connection, const char* path,
                                    const char* method, const char* version, const char* uploadData,
                                    std::size_t* uploadDataSize, void** requestPointer);
    // Takes the query out of the request line before the daemon parses it
    // and starts the request's record with it; a path holding an encoded NUL
    // is noted there, and the request refused with the bag's conversion
    // error for "path" once its head is in.
    static void* takeQuery(void* frontEnd, const char* uri, MHD_Connection* connection);
    // Splits the query (as sent, escaped; decoded in place) and stores each
    // argument through addQueryArgument. A key or value with an encoded NUL
    // in it is refused with the bag's conversion error, a key named as it
    // was sent: cut short at the NUL it would name another file.
    static void addQueryArguments(std::string& query, ParameterBag& bag);
    // The daemon's argument iterator, in its shape: a query argument
    // (MHD_GET_ARGUMENT_KIND) goes into the request bag as a text (one
    // without a value as an empty text), so a repeated key keeps the last
    // value; other kinds are passed over. Always continues. The bag's own
    // refusals (an empty key, no memory) are thrown to the caller, which is
    // why the server's splitter calls it rather than the daemon.
    static MHD_Result addQueryArgument(void* requestBag, MHD_ValueKind kind, const char* key, const char* value);
    static void logDaemonMessage(void* logWriter, const char* format, va_list args);

    // Queues the error reply {"error":{"code","details"?,"message"}} on a
    // connection the daemon's thread is handling.
    static MHD_Result sendError(MHD_Connection* connection, unsigned int httpStatus, int code, const char* message);
    // Adds "Content-Type" when a type is given, queues the response and
    // drops the caller's hold on it.
    static MHD_Result queueResponse(MHD_Connection* connection, MHD_Response* response, const char* contentType,
                                    unsigned int httpStatus);
    // The error reply's body, compact with sorted keys; "details" is the
    // status message of the code, left out for code 1 and for codes that
    // have none.
    static std::string errorBody(int code, const char* message);

    // How often the keeper looks at waiting requests and kept replies.
    static constexpr std::chrono::milliseconds kKeeperTick{100};

    // The requests set aside to wait for room, and the large replies kept
    // in memory, now.
    std::size_t getNumSetAside() const;
    // The requests queued for a request thread and not yet begun, now.
    std::size_t getNumQueued() const;
    // The connections the daemon holds now.
    std::size_t getNumConnections() const;
    std::size_t getNumKeptReplies() const;
    ReplyKeeper& getReplyKeeper() { return replyKeeper; }
    // The rules of the connections, and what they closed.
    const ConnectionRules& getConnectionRules() const { return *connectionRules; }

private:
    struct Request;
    struct Exchange;
    struct Keeper;

    // Hands a whole, checked request to the handler of its path.
    MHD_Result dispatchRequest(MHD_Connection* connection, const char* path, Exchange& exchange);
    template <class Handler>
    MHD_Result enqueueRequest(MHD_Connection* connection, Exchange& exchange);
    static void requestCompleted(void* frontEnd, MHD_Connection* connection, void** requestPointer,
                                 MHD_RequestTerminationCode code);
    // The keeper's round: the scheduler watches the clients of requests set
    // aside, and large replies not taken within kReplyHold move to files
    // while requests wait for room.
    void keepOnce();
    void startKeeper();
    // Has the keeper go round now (any thread, while the keeper runs).
    void wakeKeeper();
    void stopKeeper();
    // Gives a suspended connection whose reply is set back to the daemon
    // (any thread; nothing may touch the request afterwards).
    void resumeWithReply(MHD_Connection* connection);
    // Counts a request in; false once stopping has begun.
    bool admitRequest();
    void requestGone();
    void taskFinished();

    ImageCache imageCache;
    std::unique_ptr<RequestScheduler> scheduler;
    MHD_Daemon* daemon = nullptr;
    // Request tasks still queued or running, and requests the daemon has not
    // finished yet; stop waits on both.
    std::mutex pendingMutex;
    std::condition_variable pendingChanged;
    std::int64_t pendingTasks = 0;
    std::int64_t pendingRequests = 0;
    // Set by stop, read by requests that stop on it without the lock.
    std::atomic<bool> stopping{false};
    // The largest "/decode" reply rendered in memory, from "maxmemory".
    std::uint64_t maxReplyBytes = 256 * 1024 * 1024;
    // The bytes of query copies that open connections hold, and their bound
    // from "maxmemory"; beyond it a request is refused with 503.
    std::atomic<std::uint64_t> queryBytes{0};
    std::uint64_t maxQueryBytes = 64 * 1024 * 1024;
    ParameterBag serverBag;
    // The large replies on their way, which the keeper may move to files.
    ReplyKeeper replyKeeper;
    std::unique_ptr<Keeper> keeper;
    // What connections may hold, and when they are closed.
    std::unique_ptr<ConnectionRules> connectionRules;
    // The thread that waits for the daemon's events and has it handle them.
    std::unique_ptr<DaemonLoop> daemonLoop;
};

// One request's work on a TBB worker thread: reads "image", calls the
// service and leaves the reply (or the error reply) with the request.
class HttpFrontEnd::RequestHandler : public RequestScheduler::Task {
public:
    ~RequestHandler() override;

    // The task body. Never throws; always resumes the connection last,
    // unless the request was set aside to wait for room (true).
    bool run() override;
    // Gone where the connection watch finds the client gone; Shut where it
    // has shut its sending side and no interim reply can probe it.
    RequestScheduler::Client probeClient() override;
    // Leaves the reply with the request when it is known without any image
    // work, so the daemon's thread answers at once and no worker thread is
    // woken for it; false when the request needs its task. Never throws.
    virtual bool answerAtOnce() { return false; }

    ParameterBag& getRequestBag() { return requestBag; }

    // The request bag falls back on the server bag.
    RequestHandler(MHD_Connection* connection, Request* request, const ParameterBag& serverBag,
                   ImageCache& imageCache);

protected:
    virtual void process(const URI& location) = 0;

    // An info line "/<name> => <request bag JSON>" when a log writer exists.
    void logRequest(const char* name) const;
    // Leaves the reply with the request, to be sent once the connection is
    // resumed; takes over the response.
    void setReply(MHD_Response* response, const char* contentType, unsigned int httpStatus);

    MHD_Connection* connection;
    ParameterBag requestBag;
    ImageCache& imageCache;

private:
    friend class HttpFrontEnd;
    // The run of a client that may have gone gives its room to requests of
    // open clients waiting for it (RoomAwaited).
    [[noreturn]] void giveWay();

    const ParameterBag& serverBag;
    Request* request;
};

class HttpFrontEnd::DecodeRequestHandler : public HttpFrontEnd::RequestHandler {
public:
    using RequestHandler::RequestHandler;

protected:
    void process(const URI& location) override;

private:
    // A small reply sent from its buffer as it is, its room booked until
    // the daemon lets it go.
    static MHD_Response* memoryResponse(std::uint8_t* buffer, std::uint32_t size, ImageCache::WorkingMemory& memory);
};

class HttpFrontEnd::InfoRequestHandler : public HttpFrontEnd::RequestHandler {
public:
    using RequestHandler::RequestHandler;
    // A description kept from an earlier request of the same image.
    bool answerAtOnce() override;
    bool isLight() const override { return true; }

protected:
    void process(const URI& location) override;
};

class HttpFrontEnd::StatsRequestHandler : public HttpFrontEnd::RequestHandler {
public:
    using RequestHandler::RequestHandler;

protected:
    void process(const URI& location) override;
};

} // namespace Norvane
