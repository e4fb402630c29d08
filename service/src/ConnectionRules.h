#pragma once
// What the server's connections may hold, in one place: how many the daemon
// takes, what each costs, how long each phase of a request may go without
// progress, and which connections are closed to make room for new clients.
//
// The daemon itself only knows a per-connection timeout that each byte
// renews, and at its connection limit it takes nobody until one goes: a few
// clients that drip a head, keep idle connections open or never read their
// replies would keep everyone else out. So the daemon tells this record of
// every connection it starts and closes, the front end tells it where each
// request stands, and a thread of its own closes, by shutting their sockets
// down so that the daemon sees them end:
// - a connection whose request head has not arrived whole within kHeadBound
//   of its first byte;
// - a connection whose reply has made no progress (no byte taken by the
//   client while bytes of it wait for the client) for kSendBound;
// - a connection whose client shut its sending side and that has sent no
//   further request (see isLastOfShutClient);
// - past the limit, or at it while clients wait to be taken, and while the
//   connections' memory passes its share of "maxmemory": idle connections
//   that have begun no request for kIdleGrace, the longest idle first;
// - past the limit, or at it while clients wait, when the idle ones do not
//   make room enough: connections whose reply has made no progress for
//   kStalledGrace, the longest stalled first. Where descriptors run out
//   (under a low `ulimit -n` the daemon can take no client beyond the
//   limit), clients that never read would otherwise keep every new one in
//   the system's queue for the whole send bound, round after round.
//   A connection whose request is arriving or being worked on, or whose
//   reply moves, is never closed for room; each of those phases has its
//   own bound.
// Whether an idle connection has begun its next head is told by the
// kernel's count of bytes received beyond those it had when its last
// request ended and beyond the requests the daemon has read: the daemon
// reads every byte as it comes, so a watch of its own on the socket would
// mostly find nothing left to see.
// A socket is shut down only while the daemon still holds the connection,
// under the record's lock, which the daemon's close notice takes too: a
// descriptor number the system has handed out again is never touched.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <microhttpd.h>

struct tcp_info;

namespace Norvane {

class ConnectionRules {
public:
    // A request head must arrive whole within this from its first byte.
    static constexpr std::chrono::seconds kHeadBound{10};
    // A reply whose client takes no byte of it for this long, while bytes of
    // it wait in the socket for the client, is dropped and its connection
    // closed, giving back its room and file. The clock starts no earlier
    // than the reply is queued, so a client that begins to read within this
    // long of sending its request keeps its reply: longer than the 10 s a
    // script may take to turn from sending its requests to reading them,
    // short enough that a heavy request waits behind clients that never read
    // for little more.
    static constexpr std::chrono::seconds kSendBound{12};
    // Where clients wait for a place, a reply whose client has taken no
    // byte of it for this long is dropped and its connection closed to make
    // room: a client that reads, however slowly, moves its reply within it.
    static constexpr std::chrono::seconds kStalledGrace{1};
    // Idle connections are closed by the daemon after this long without a
    // byte either way.
    static constexpr unsigned int kIdleTimeoutSeconds = 30;
    // How long a connection must have been idle, with no request begun,
    // before it may be closed to make room: a kept-alive client between two
    // requests is not.
    static constexpr std::chrono::seconds kIdleGrace{2};
    // The daemon's memory pool per connection, for a request's head and the
    // reply's head, unless the "connectionmemory" option says otherwise. The
    // daemon clears all of it before each request on a kept-alive
    // connection, so one that has served a request holds all of it resident;
    // one that has sent nothing holds about half a KiB (kSilentMemory is
    // booked for it). A request line longer than about the pool gets the
    // daemon's 414 at once.
    static constexpr std::size_t kDefaultConnectionMemory = 16 * 1024;
    static constexpr std::size_t kMinConnectionMemory = 4 * 1024;
    static constexpr std::size_t kMaxConnectionMemory = 1024 * 1024;
    static constexpr std::size_t kSilentMemory = 1024;
    // How often the rules' thread looks at the connections at the limit and
    // at the heads' bounds, and every how many of those rounds it asks the
    // kernel whether idle connections have begun a head and whether replies
    // move (at the limit it always asks before it chooses).
    static constexpr std::chrono::milliseconds kTick{50};
    static constexpr unsigned int kLookEvery = 5;
    // How long a connection whose client has shut its sending side may sit
    // without a request before it is closed, where the front end could not
    // tell that the client sent nothing more.
    static constexpr std::chrono::seconds kShutGrace{1};

    ConnectionRules();
    // Stops the thread.
    ~ConnectionRules();
    ConnectionRules(const ConnectionRules&) = delete;
    ConnectionRules& operator=(const ConnectionRules&) = delete;

    // How many connections the daemon takes: as many as fit beside the
    // worker's own descriptors, one per 16 KiB of "maxmemory", at least 64.
    // Raises the soft descriptor limit as far as allowed.
    static unsigned int connectionLimit(std::uint64_t maxMemory);
    // The daemon's options for its connections, ending in MHD_OPTION_END:
    // the limit, their memory pool (`poolBytes` each), the idle timeout and
    // the notices to this record. Valid while this object lives. The
    // daemon's own limit is twice connectionLimit (as far as descriptors
    // allow): it takes new clients at once, and this record closes as many
    // idle connections as pass the limit at its next round.
    std::vector<MHD_OptionItem> daemonOptions(std::uint64_t maxMemory,
                                              std::size_t poolBytes = kDefaultConnectionMemory);
    // Told of the memory each connection holds, up as the daemon takes it
    // (kSilentMemory) and as its first request comes (its whole pool), down
    // as it closes, on the daemon's thread: the image cache books it, so
    // that the requests' room leaves room for the connections. Set before
    // the daemon starts.
    void setMemoryNotice(std::function<void(std::int64_t)> notice) { memoryNotice = std::move(notice); }
    // Starts the thread once the daemon runs.
    void start(MHD_Daemon* daemon);
    // Stops the thread; connections stay with the daemon.
    void stop();

    // Called on the daemon's thread: a request's head is in whole (its
    // bytes), or bytes of its body were read.
    static void headArrived(MHD_Connection* connection);
    static void bodyRead(MHD_Connection* connection, std::size_t bytes);
    // Called on the daemon's thread as a reply is queued: from here on the
    // reply must make progress.
    static void replyQueued(MHD_Connection* connection);
    // Called on the daemon's thread once a request is finished: the
    // connection waits for the next one.
    static void requestFinished(MHD_Connection* connection);
    // Called on the daemon's thread as a reply is queued: the client has shut
    // its sending side and every byte it sent belongs to requests already
    // read, so the connection closes after this reply. Pipelined requests
    // still in the daemon's buffer keep it open until they are answered.
    static bool isLastOfShutClient(MHD_Connection* connection);

    // Connections the daemon holds now, and those this record has closed
    // since it was made (by kind), for tests and "/stats"-like looks.
    std::size_t getNumConnections() const;
    std::uint64_t getNumHeadsClosed() const { return headsClosed.load(std::memory_order_relaxed); }
    // Connections closed for room: idle ones, and (counted in both) those
    // whose reply had stalled.
    std::uint64_t getNumClosedForRoom() const { return closedForRoom.load(std::memory_order_relaxed); }
    std::uint64_t getNumStalledClosedForRoom() const { return stalledClosedForRoom.load(std::memory_order_relaxed); }
    std::uint64_t getNumRepliesDropped() const { return repliesDropped.load(std::memory_order_relaxed); }
    // What the open connections hold, as booked through the memory notice.
    std::uint64_t getConnectionMemory() const;
    // When a reply last made progress (its client took a byte, or it was
    // queued): while replies move, stopping waits for them.
    std::chrono::steady_clock::time_point getLastReplyProgress() const;

    // The daemon's notice of a connection started or closed.
    static void notifyConnection(void* rules, MHD_Connection* connection, void** socketContext,
                                 MHD_ConnectionNotificationCode code);

private:
    struct Connection;
    enum class Phase { kIdle, kHead, kBusy, kSending };

    static Connection* find(MHD_Connection* connection);
    void started(MHD_Connection* connection, void** socketContext);
    void closed(void** socketContext);
    void run();
    // Notes the idle connections whose next head has begun or whose client
    // has shut its sending side, and the replies that moved; with the lock
    // held (the first form lets it go while it asks the kernel).
    void lookAtIdle(std::unique_lock<std::mutex>& lock);
    void lookAtIdle(std::chrono::steady_clock::time_point now);
    static bool isLookedAt(const Connection& connection);
    static void note(Connection& connection, const tcp_info& info, std::chrono::steady_clock::time_point now);
    // Closes what the rules say; with the lock held.
    void sweep(std::chrono::steady_clock::time_point now);
    void shut(Connection& connection);
    // Asks the kernel once more, just before a reply is dropped for its send
    // bound, whether its client has taken anything since the last look.
    static bool isStillStalled(Connection& connection, std::chrono::steady_clock::time_point now);
    // Shuts a connection whose reply is dropped: with a reset.
    void drop(Connection& connection);
    // Changes the memory booked for a connection; with the lock held.
    void book(Connection& connection, std::size_t bytes);
    // Clients waiting in the listening socket's queue to be taken.
    std::size_t waitingClients() const;

    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::uint64_t nextSerial = 1;
    unsigned int limit = 0;
    std::size_t poolMemory = kDefaultConnectionMemory;
    // The open connections' memory, and the share of "maxmemory" it may
    // take before idle ones are closed.
    std::uint64_t connectionMemory = 0;
    std::chrono::steady_clock::time_point lastReplyProgress{};
    std::uint64_t memoryShare = 0;
    MHD_socket listener = MHD_INVALID_SOCKET;
    bool stopping = false;
    std::condition_variable wake;
    std::thread thread;
    std::atomic<std::uint64_t> headsClosed{0};
    std::atomic<std::uint64_t> closedForRoom{0};
    std::atomic<std::uint64_t> stalledClosedForRoom{0};
    std::atomic<std::uint64_t> repliesDropped{0};
    std::function<void(std::int64_t)> memoryNotice;
};

} // namespace Norvane
