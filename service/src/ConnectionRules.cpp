#include "ConnectionRules.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace Norvane {

namespace {

// Connections the daemon holds at most; descriptors beyond them stay free
// for image files. The process's descriptor limit is raised towards its
// hard limit so that this many fit.
constexpr unsigned int kMaxConnections = 4096;
constexpr rlim_t kDescriptorReserve = 256;
// One connection per this much of "maxmemory": what a connection costs
// beyond the worker's own memory (its socket's buffers in the system), and
// taken whatever "maxmemory" is, so that a small limit still serves several
// clients at once.
constexpr std::uint64_t kMemoryPerConnection = 16 * 1024;
constexpr unsigned int kMinConnections = 64;
// The share of "maxmemory" that the connections' memory may take before
// idle ones are closed for it (the image cache counts as much of it).
constexpr std::uint64_t kConnectionShareOfMemory = 8;

// How many connections fit beside the descriptors the worker needs for
// itself, after raising the soft descriptor limit as far as allowed.
unsigned int descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 512;
    }
    const rlim_t wanted = kMaxConnections + kDescriptorReserve;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return kMaxConnections;
    }
    return limit.rlim_cur > 2 * kDescriptorReserve ? static_cast<unsigned int>(limit.rlim_cur - kDescriptorReserve)
                                                   : static_cast<unsigned int>(limit.rlim_cur / 2);
}

// The state of a connection whose client has shut its sending side, as
// the kernel reports it.
constexpr std::uint8_t kTcpCloseWait = 8;

// The kernel's figures for a socket, or false. Where the kernel predates
// the count of bytes not yet sent, that count reads as unknown (all ones).
bool tcpInfo(MHD_socket fd, tcp_info& info)
{
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return false;
    }
    if (length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
        info.tcpi_notsent_bytes = UINT32_MAX;
    }
    return true;
}

// Bytes of the reply wait in the socket for the client: sent and not yet
// acknowledged, or not sent for want of the client's window. With none
// waiting the client has everything it was given, and a reply that does
// not move then waits for the daemon, not for its client.
bool replyBytesWait(const tcp_info& info)
{
    return info.tcpi_unacked != 0 || info.tcpi_notsent_bytes != 0;
}

} // namespace

// The record of one connection the daemon holds, from its start notice to
// its close notice.
struct ConnectionRules::Connection {
    ConnectionRules* rules = nullptr;
    MHD_socket fd = MHD_INVALID_SOCKET;
    std::uint64_t serial = 0;
    // Where its requests stand, and since when: idle since its last request
    // ended (or it was taken), its head arriving since the first byte came,
    // busy once the head is in until the request is finished.
    Phase phase = Phase::kIdle;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // The client has shut its sending side (noticed while idle).
    bool peerShut = false;
    // Its socket was shut down; the daemon closes it next.
    bool closing = false;
    // The bytes of the requests the daemon has read so far, and the kernel's
    // count of bytes received when the last request ended: the bytes it
    // held beyond those requests then (blank lines before a request line,
    // which the daemon passes over) are no new head.
    std::uint64_t consumed = 0;
    std::uint64_t receivedAtEnd = 0;
    // The memory booked for it.
    std::size_t booked = 0;
    // While sending: the kernel's count of reply bytes the client took,
    // when it last moved, and whether that count was read yet.
    std::uint64_t acked = 0;
    bool ackedKnown = false;
};

ConnectionRules::ConnectionRules() = default;

ConnectionRules::~ConnectionRules() { stop(); }

unsigned int ConnectionRules::connectionLimit(std::uint64_t maxMemory)
{
    const std::uint64_t byMemory = std::max<std::uint64_t>(maxMemory / kMemoryPerConnection, kMinConnections);
    return static_cast<unsigned int>(std::min<std::uint64_t>(descriptorLimit(), byMemory));
}

std::vector<MHD_OptionItem> ConnectionRules::daemonOptions(std::uint64_t maxMemory, std::size_t poolBytes)
{
    limit = connectionLimit(maxMemory);
    poolMemory = std::clamp(poolBytes, kMinConnectionMemory, kMaxConnectionMemory);
    memoryShare = maxMemory / kConnectionShareOfMemory;
    MHD_NotifyConnectionCallback notify = &ConnectionRules::notifyConnection;
    return {
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(std::max(limit, std::min(2 * limit, descriptorLimit()))),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(poolMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(notify), this},
        {MHD_OPTION_END, 0, nullptr},
    };
}

void ConnectionRules::start(MHD_Daemon* daemon)
{
    if (thread.joinable()) {
        return;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_LISTEN_FD);
    {
        const std::lock_guard lock(mutex);
        listener = info ? info->listen_fd : MHD_INVALID_SOCKET;
        stopping = false;
    }
    thread = std::thread([this] { run(); });
}

void ConnectionRules::stop()
{
    if (!thread.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
    const std::lock_guard lock(mutex);
    listener = MHD_INVALID_SOCKET;
}

void ConnectionRules::notifyConnection(void* rules, MHD_Connection* connection, void** socketContext,
                                       MHD_ConnectionNotificationCode code)
{
    auto* self = static_cast<ConnectionRules*>(rules);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        self->started(connection, socketContext);
    } else {
        self->closed(socketContext);
    }
}

void ConnectionRules::started(MHD_Connection* connection, void** socketContext)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
        auto record = std::make_unique<Connection>();
        record->rules = this;
        record->fd = info ? info->connect_fd : MHD_INVALID_SOCKET;
        const std::lock_guard lock(mutex);
        record->serial = nextSerial++;
        Connection& kept = *record;
        connections.emplace(kept.serial, std::move(record));
        *socketContext = &kept;
        book(kept, kSilentMemory);
    } catch (...) {
        // Unrecorded, the connection is left to the daemon's own timeout.
        *socketContext = nullptr;
    }
}

void ConnectionRules::closed(void** socketContext)
{
    auto* record = static_cast<Connection*>(*socketContext);
    if (!record) {
        return;
    }
    // The daemon closes the socket after this notice: from here on the
    // descriptor is no longer this connection's to shut.
    const std::lock_guard lock(mutex);
    *socketContext = nullptr;
    book(*record, 0);
    connections.erase(record->serial);
}

void ConnectionRules::book(Connection& connection, std::size_t bytes)
{
    const std::int64_t change = static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(connection.booked);
    if (change == 0) {
        return;
    }
    connection.booked = bytes;
    connectionMemory = connectionMemory + static_cast<std::uint64_t>(change);
    if (memoryNotice) {
        memoryNotice(change);
    }
}

std::uint64_t ConnectionRules::getConnectionMemory() const
{
    const std::lock_guard lock(mutex);
    return connectionMemory;
}

std::chrono::steady_clock::time_point ConnectionRules::getLastReplyProgress() const
{
    const std::lock_guard lock(mutex);
    return lastReplyProgress;
}

ConnectionRules::Connection* ConnectionRules::find(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

void ConnectionRules::headArrived(MHD_Connection* connection)
{
    Connection* record = find(connection);
    if (!record) {
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    ConnectionRules& rules = *record->rules;
    const std::lock_guard lock(rules.mutex);
    record->phase = Phase::kBusy;
    record->consumed += info ? info->header_size : 0;
    // From its first request on the daemon clears the whole pool before
    // each one: all of it is resident.
    rules.book(*record, rules.poolMemory);
}

void ConnectionRules::bodyRead(MHD_Connection* connection, std::size_t bytes)
{
    if (Connection* record = find(connection)) {
        const std::lock_guard lock(record->rules->mutex);
        record->consumed += bytes;
    }
}

void ConnectionRules::replyQueued(MHD_Connection* connection)
{
    Connection* record = find(connection);
    if (!record) {
        return;
    }
    ConnectionRules& rules = *record->rules;
    const std::lock_guard lock(rules.mutex);
    record->phase = Phase::kSending;
    record->since = std::chrono::steady_clock::now();
    record->ackedKnown = false;
    rules.lastReplyProgress = record->since;
}

void ConnectionRules::requestFinished(MHD_Connection* connection)
{
    Connection* record = find(connection);
    if (!record) {
        return;
    }
    tcp_info info{};
    const bool known = record->fd != MHD_INVALID_SOCKET && tcpInfo(record->fd, info);
    const std::lock_guard lock(record->rules->mutex);
    record->phase = Phase::kIdle;
    record->since = std::chrono::steady_clock::now();
    if (known) {
        record->receivedAtEnd = info.tcpi_bytes_received;
    }
}

bool ConnectionRules::isLastOfShutClient(MHD_Connection* connection)
{
    Connection* record = find(connection);
    if (!record || record->fd == MHD_INVALID_SOCKET) {
        return false;
    }
    // Whether the client has shut: a peek finds the end of the stream (the
    // daemon has read every byte before it).
    char byte = 0;
    if (::recv(record->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
        return false;
    }
    // Everything the client sent came before its shut, so the kernel's
    // count of bytes received is final: equal to what the requests read so
    // far hold, nothing is left in the daemon's buffer. The count takes the
    // shut itself as one byte. Where the two cannot be compared the
    // connection is kept, and closed kShutGrace after its last request.
    tcp_info info{};
    if (!tcpInfo(record->fd, info)) {
        return false;
    }
    const std::lock_guard lock(record->rules->mutex);
    return info.tcpi_bytes_received == record->consumed + 1;
}

std::size_t ConnectionRules::getNumConnections() const
{
    const std::lock_guard lock(mutex);
    return connections.size();
}

void ConnectionRules::run()
{
    std::unique_lock lock(mutex);
    for (unsigned int round = 0; !wake.wait_for(lock, kTick, [this] { return stopping; }); ++round) {
        if (round % kLookEvery == 0) {
            lookAtIdle(lock);
        }
        sweep(std::chrono::steady_clock::now());
    }
}

bool ConnectionRules::isLookedAt(const Connection& connection)
{
    return connection.phase != Phase::kBusy && !connection.closing && !connection.peerShut;
}

void ConnectionRules::lookAtIdle(std::unique_lock<std::mutex>& lock)
{
    // The kernel is asked without the lock, so that the daemon's thread,
    // which takes it at every request, does not wait for a look at
    // thousands of sockets. A descriptor is only asked while its
    // connection was open when the list was made; one closed and taken by
    // a new connection meanwhile answers for that one, and what it says is
    // not kept: its record is gone. A record found in another phase than
    // it was looked at in keeps what it has.
    struct Look {
        std::uint64_t serial;
        MHD_socket fd;
        Phase phase;
        bool known;
        tcp_info info;
    };
    std::vector<Look> looks;
    looks.reserve(connections.size());
    for (auto& [serial, record] : connections) {
        if (isLookedAt(*record)) {
            looks.push_back({serial, record->fd, record->phase, false, {}});
        }
    }
    lock.unlock();
    for (Look& look : looks) {
        look.known = tcpInfo(look.fd, look.info);
    }
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    for (const Look& look : looks) {
        const auto found = connections.find(look.serial);
        if (look.known && found != connections.end() && isLookedAt(*found->second) &&
            found->second->phase == look.phase) {
            note(*found->second, look.info, now);
        }
    }
}

void ConnectionRules::lookAtIdle(std::chrono::steady_clock::time_point now)
{
    for (auto& [serial, record] : connections) {
        tcp_info info{};
        if (isLookedAt(*record) && tcpInfo(record->fd, info)) {
            note(*record, info, now);
        }
    }
}

void ConnectionRules::note(Connection& connection, const tcp_info& info, std::chrono::steady_clock::time_point now)
{
    // The kernel's counts tell without reading: bytes beyond the requests
    // the daemon has read are the next head's (the daemon may hold them in
    // its buffer already), a reply's bytes the client took are its
    // progress, and a shut is a state; the daemon itself does not always
    // notice it (see daemonOptions).
    if (connection.phase == Phase::kSending) {
        // Its stall runs only while bytes wait for the client and it takes
        // none of them: a client that has taken all it was given waits for
        // the daemon, which feeds thousands of replies in turn.
        if (!connection.ackedKnown || info.tcpi_bytes_acked != connection.acked || !replyBytesWait(info)) {
            if (connection.ackedKnown && info.tcpi_bytes_acked != connection.acked) {
                connection.rules->lastReplyProgress = now;
            }
            connection.acked = info.tcpi_bytes_acked;
            connection.ackedKnown = true;
            connection.since = now;
        }
        return;
    }
    if (info.tcpi_state == kTcpCloseWait) {
        // Its grace runs from here.
        connection.peerShut = true;
        connection.since = now;
    } else if (connection.phase == Phase::kIdle &&
               info.tcpi_bytes_received > std::max(connection.consumed, connection.receivedAtEnd)) {
        connection.phase = Phase::kHead;
        connection.since = now;
    }
}

void ConnectionRules::sweep(std::chrono::steady_clock::time_point now)
{
    std::size_t closing = 0;
    std::uint64_t closingMemory = 0;
    for (auto& [serial, record] : connections) {
        Connection& connection = *record;
        bool close = false;
        if (connection.closing) {
            ++closing;
            closingMemory += connection.booked;
            continue;
        }
        if (connection.phase == Phase::kBusy) {
            continue;
        }
        if (connection.phase == Phase::kSending) {
            if (connection.ackedKnown && now - connection.since > kSendBound && isStillStalled(connection, now)) {
                repliesDropped.fetch_add(1, std::memory_order_relaxed);
                drop(connection);
                ++closing;
                closingMemory += connection.booked;
            }
            continue;
        }
        if (connection.peerShut && now - connection.since >= kShutGrace) {
            close = true;
        } else if (connection.phase == Phase::kHead && now - connection.since > kHeadBound) {
            headsClosed.fetch_add(1, std::memory_order_relaxed);
            close = true;
        }
        if (close) {
            shut(connection);
            ++closing;
            closingMemory += connection.booked;
        }
    }
    // Past the limit, or at it with clients waiting to be taken, room for
    // them beyond what the connections closing already make; and the
    // connections' memory back within its share.
    const std::size_t open = connections.size() - closing;
    const std::uint64_t held = connectionMemory - closingMemory;
    const std::size_t waiting = waitingClients();
    std::size_t wanted = open + waiting > limit ? open + waiting - limit : 0;
    std::uint64_t memoryWanted = held > memoryShare ? held - memoryShare : 0;
    if (wanted == 0 && memoryWanted == 0) {
        return;
    }
    // Whatever bytes came before those clients are known first: a
    // connection whose head has begun is not taken for an idle one.
    lookAtIdle(now);
    std::vector<Connection*> idle;
    for (auto& [serial, record] : connections) {
        if (!record->closing && record->phase == Phase::kIdle && now - record->since >= kIdleGrace) {
            idle.push_back(record.get());
        }
    }
    // Connections noticed in one look share their time: the one taken
    // first is the older.
    std::sort(idle.begin(), idle.end(), [](const Connection* a, const Connection* b) {
        return a->since != b->since ? a->since < b->since : a->serial < b->serial;
    });
    for (Connection* connection : idle) {
        if (wanted == 0 && memoryWanted == 0) {
            break;
        }
        shut(*connection);
        closedForRoom.fetch_add(1, std::memory_order_relaxed);
        wanted -= wanted > 0 ? 1 : 0;
        memoryWanted -= std::min<std::uint64_t>(memoryWanted, connection->booked);
    }
    if (wanted == 0) {
        return;
    }
    // Places still wanted: replies that have stalled give theirs, the
    // longest stalled first. Their memory is the reply's, which the reply's
    // own bookkeeping gives back, so they are closed for places only.
    std::vector<Connection*> stalled;
    for (auto& [serial, record] : connections) {
        if (!record->closing && record->phase == Phase::kSending && record->ackedKnown &&
            now - record->since >= kStalledGrace) {
            stalled.push_back(record.get());
        }
    }
    std::sort(stalled.begin(), stalled.end(), [](const Connection* a, const Connection* b) {
        return a->since != b->since ? a->since < b->since : a->serial < b->serial;
    });
    for (Connection* connection : stalled) {
        if (wanted == 0) {
            break;
        }
        drop(*connection);
        closedForRoom.fetch_add(1, std::memory_order_relaxed);
        stalledClosedForRoom.fetch_add(1, std::memory_order_relaxed);
        --wanted;
    }
}

bool ConnectionRules::isStillStalled(Connection& connection, std::chrono::steady_clock::time_point now)
{
    // The looks come a few times a second: a client that began to take its
    // reply since the last one has not stalled for the bound.
    tcp_info info{};
    if (tcpInfo(connection.fd, info)) {
        note(connection, info, now);
    }
    return now - connection.since > kSendBound;
}

void ConnectionRules::drop(Connection& connection)
{
    // What the client never took is dropped with the socket, and the client
    // told by a reset: an orderly close would wait behind it, keeping the
    // system's buffers for minutes.
    const linger abort{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    shut(connection);
}

void ConnectionRules::shut(Connection& connection)
{
    // The daemon has not closed the socket yet (its close notice takes the
    // lock held here); it sees the end of the stream at its next read.
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.closing = true;
}

std::size_t ConnectionRules::waitingClients() const
{
    if (listener == MHD_INVALID_SOCKET) {
        return 0;
    }
    // For a listening socket the kernel reports its accept queue's length
    // as the unacknowledged count.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    return info.tcpi_unacked;
}

} // namespace Norvane
