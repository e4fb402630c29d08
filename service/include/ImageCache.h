#pragma once
// Opened reader stages kept between requests, keyed by the image location.
// Each image may have several reader copies; a request that needs a copy for
// itself gets one that no other request holds, marked busy by a
// BusyImageFilter until the request releases its pipeline. Every copy and
// image books an estimated memory cost; idle copies are evicted, least
// recently used first, when there are more copies or more booked memory than
// the limits allow. The cache is the account of its JPEG 2000 readers too:
// a copy and the closed tiles its readers keep between reads are one entry,
// booked together and evicted together; a read reserves the room it may hold
// before it starts, idle copies going for it, least recently used first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/NVFileSpec.h"
#include "pipeline/ImageWarnings.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/RequestMemory.h"

class orr_thread_env;

namespace Norvane {

class NVIInterruptDelegate;
class NVLogHandle;
class ReaderMemoryAccount;
class URI;
struct CachedImageReader;
struct ImageStageRef;
struct ReaderMemoryEntry;

using ReaderMemoryMeasure = std::uint64_t (*)(const NVIImageStage& stage);
// Whether the file at the path lies on a local file system.
using FileSystemProbe = bool (*)(const char* path);

// A local disk or memory file system (ext2/3/4, XFS, Btrfs, tmpfs, overlay),
// where looking at a file cannot hang on a server that does not answer;
// false for network and FUSE file systems, and when it cannot be told.
bool isLocalFileSystem(const char* path);

// Texts worked out from a copy's opened stage that stay true for as long as
// the copy keeps that stage (the "/info" description of the image, say), so
// that requests asking the same of the same stage are answered from here.
// A copy that opens its file anew starts with none. Holds a few answers,
// the oldest going first, and none whose key and text together are longer
// than kMaxAnswerBytes (keys carry request texts); safe to use from several
// request threads.
class StageAnswers {
public:
    static constexpr std::size_t kMaxAnswers = 8;
    static constexpr std::size_t kMaxAnswerBytes = 16 * 1024;

    // Copies the answer kept under the key into the text; false when none is.
    bool find(const std::string& key, std::string& answer) const;
    void store(const std::string& key, const std::string& answer);

private:
    mutable std::shared_mutex mutex;
    // Oldest first.
    std::vector<std::pair<std::string, std::string>> answers;
};

// What a lookup found besides the stage: the file as it was checked, and the
// answers kept with the copy's stage. An image opened without being cached,
// or dropped from the cache meanwhile, has no answers.
struct CachedStageState {
    NVFileStat file;
    bool fileKnown = false;
    std::shared_ptr<StageAnswers> answers;
};

// One cached image location and its reader copies.
struct CachedImage {
    // Appends a new idle copy without a stage to the image's list.
    CachedImageReader* addReader();

    // The location's text, equal to its map key.
    std::string path;
    // The copies in creation order.
    CachedImageReader* firstReader = nullptr;
    CachedImageReader* lastReader = nullptr;
    // Bytes shared by all copies of the image.
    std::uint64_t imageMemory = 0;
    // The warnings said about the file as last opened (its last-write time
    // and size), shared by the copies opened on it so that each is said
    // once; a copy opening another version of the file starts a new record.
    // Guarded by the cache lock.
    std::shared_ptr<ImageWarnings> warningsFor(const NVFileStat& file);
    std::shared_ptr<ImageWarnings> warnings;
    std::int64_t warningsTime = 0;
    std::int64_t warningsSize = -1;
};

// One reader copy of an image.
struct CachedImageReader {
    CachedImage* image = nullptr;
    CachedImageReader* prevInImage = nullptr;
    CachedImageReader* nextInImage = nullptr;
    // Recency list; lruPrev points towards the most recently used copy.
    CachedImageReader* lruPrev = nullptr;
    CachedImageReader* lruNext = nullptr;
    // The opened head (one counted reference); null until first opened.
    NVIImageStage* stage = nullptr;
    // The file's last-write time, seconds since 1970, and its size when stage
    // was opened; a file found with either changed is opened anew.
    std::int64_t timestamp = 0;
    std::int64_t fileSize = -1;
    // The file lies on a local file system, as asked when stage was opened:
    // only then may the file be checked where a stall must never happen
    // (the HTTP daemon's own thread).
    bool localFile = false;
    std::uint64_t readerMemory = 0;
    // The answers kept for stage; replaced with it.
    std::shared_ptr<StageAnswers> answers;
    // What stage's JPEG 2000 readers book in the cache's account (their
    // closed tiles and reads in flight); null for other readers. Replaced
    // with stage; given up when the copy goes.
    std::shared_ptr<ReaderMemoryEntry> entry;
    // Measures the copy again when a request lets it go busy, for readers
    // whose codec memory grows with their reads; null keeps the figure
    // booked at opening.
    ReaderMemoryMeasure measureMemory = nullptr;
    // False while a request holds the copy busy. Set back by the busy marker
    // on whichever thread releases the request's chain, so it is atomic.
    std::atomic<bool> idle{true};
    // Requests between choosing this copy and handing out its stage. A
    // pinned copy is neither evicted nor deleted. Guarded by the cache lock.
    std::int32_t pins = 0;
    // Taken out of the cache by removeImage while still in use; its owner
    // deletes it once it is idle and unpinned. Guarded by the cache lock.
    bool detached = false;
};

class ImageCache {
public:
    // Holds a reader copy busy for as long as a request's chain holds it.
    class BusyImageFilter : public NVIImageFilter {
    public:
        // A new marker with one reference and no reader set; null when out of memory.
        static BusyImageFilter* create();

        // The previous stage's flags unchanged: the marker modifies nothing.
        NVIModificationFlags getModifications(const NVIScene& scene) const override;
        // The reader's answer: its strips pass through unchanged.
        bool writesWholeStrips() const override
        {
            return getPreviousStage() && getPreviousStage()->writesWholeStrips();
        }

        // The copy held busy; not owned.
        CachedImageReader* reader = nullptr;
        // The cache that books the copy again when the marker goes; null
        // only marks the copy idle.
        ImageCache* cache = nullptr;

    protected:
        // Marks the copy idle, then releases the reader stage.
        ~BusyImageFilter() override;

    private:
        BusyImageFilter() = default;
    };

    // Room a request holds under "maxmemory", booked in the cache's one
    // account until it goes: what it renders with beside its readers (its
    // strips, and its reply when that is kept in memory), and what the
    // stages it reads through book as the request's memory while they read
    // (a resampler's source strips, what a whole read of a stream without
    // levels holds).
    //
    // Room booked for a request on a request thread (reserveOrWait, or a
    // wait woken with its room) never waits for more: it keeps what it
    // booked until the request ends, so a need met once is met again, and
    // where a stage asks for more than it holds and the account has no room
    // for it now, the ask fails with NVI_INTERRUPTED (a stop, so nothing
    // takes it for damage) and the room says so (fellShort, getWholeNeed):
    // the request gives it all back and is set aside again for its whole
    // need. Room booked by reserveWorkingMemory (a job, off the request
    // threads) waits its turn for more in the line instead.
    class WorkingMemory : public RequestMemory {
    public:
        WorkingMemory() = default;
        ~WorkingMemory() override { release(); }
        WorkingMemory(WorkingMemory&& other) noexcept
            : cache(std::exchange(other.cache, nullptr)), bytes(std::exchange(other.bytes, 0)),
              used(std::exchange(other.used, 0)), large(std::exchange(other.large, false)),
              scheduled(std::exchange(other.scheduled, false)), running(std::exchange(other.running, false)),
              heavy(std::exchange(other.heavy, false)), wholeNeed(std::exchange(other.wholeNeed, 0))
        {
        }
        WorkingMemory& operator=(WorkingMemory&& other) noexcept;
        WorkingMemory(const WorkingMemory&) = delete;
        WorkingMemory& operator=(const WorkingMemory&) = delete;

        // What is booked in the account.
        std::uint64_t getBytes() const;
        // Gives the room back now; the request no longer holds any.
        void release();
        // Keeps `kept` bytes of what is booked (at most what is booked),
        // giving the rest back now.
        void shrinkTo(std::uint64_t kept);
        // Of what is booked, only `bytes` is taken from the start; the rest
        // is there for what the stages ask for later.
        void setUsed(std::uint64_t bytes) { used = std::min(bytes, this->bytes); }
        // A stage asked for more than the account had room for now.
        bool fellShort() const { return wholeNeed != 0; }
        // What the request needed at once when it fell short: all it used
        // then and what was asked.
        std::uint64_t getWholeNeed() const { return wholeNeed; }
        // The request's work is done and only its reply holds the room:
        // it no longer counts among the heavy requests at work.
        void finishWork();

        NVStatus grow(std::uint64_t more, NVIInterruptDelegate* interrupt) override;
        void shrink(std::uint64_t less) override;
        std::uint64_t getLimit() const override;

    private:
        friend class ImageCache;
        ImageCache* cache = nullptr;
        // Guarded by the cache lock while `cache` is set: booked, and of
        // that what the stages hold now (booked and used are one for room
        // that waits).
        std::uint64_t bytes = 0;
        std::uint64_t used = 0;
        // Counted among the requests whose room is worth waiting for (more
        // than what never waits); guarded by the cache lock.
        bool large = false;
        // Booked on a request thread: never waits for more.
        bool scheduled = false;
        // At work (not yet only a reply), and counted among the heavy
        // requests at work.
        bool running = false;
        bool heavy = false;
        std::uint64_t wholeNeed = 0;
    };

    // A request's wait for its first room that holds no thread: the cache
    // keeps its place in the line and calls `wake` once the room is booked
    // for it (`room` holds it) or once its wait has ended without room
    // (`status` says why). `wake` runs with the cache's lock held, on
    // whichever thread gave room back: it must only hand the request on
    // (enqueue its task), never block or call the cache.
    class RoomWait {
    public:
        explicit RoomWait(std::function<void()> wake) : wake(std::move(wake)) {}
        RoomWait(const RoomWait&) = delete;
        RoomWait& operator=(const RoomWait&) = delete;

        // Once woken: the room booked, or the reason it was not. Read only
        // after the wake, by the request's own task.
        WorkingMemory takeRoom() { return std::move(room); }
        // Room booked at once rather than by a wake, to be taken as a
        // woken one's.
        void keepRoom(WorkingMemory booked)
        {
            room = std::move(booked);
            status = NV_SUCCESS;
        }
        NVStatus getStatus() const { return status; }

    private:
        friend class ImageCache;
        std::function<void()> wake;
        // Guarded by the cache lock.
        bool waiting = false;
        // The request's place in the line, kept across its waits.
        bool ticketed = false;
        std::uint64_t ticket = 0;
        // Once put off (deferWait): it waits behind the requests that came
        // before this mark, ahead of those that come after, for good.
        bool deferred = false;
        std::uint64_t deferredBehind = 0;
        WorkingMemory room;
        NVStatus status = NV_SUCCESS;
    };

    // How a request on a request thread books its working memory: never by
    // waiting on its thread (see WorkingMemory).
    class RoomBooker {
    public:
        virtual ~RoomBooker() = default;
        // The request's first room, at least `bytes`; may end the request's
        // run to wait for it.
        virtual WorkingMemory book(ImageCache& cache, std::uint64_t bytes) = 0;
        // The request's room fell short mid-way; ends the run to wait for
        // all it needs, `held` given back.
        virtual void fellShort(WorkingMemory& held) = 0;
        // Room for a new reader copy the request is about to open while the
        // copies other requests hold fill the limit: booked now, or the run
        // ends to wait for it (the copy opens on the run after). Empty where
        // the request has had its turn in the line already this run. For 0
        // bytes: only the room a wait for a copy booked, else nothing.
        virtual WorkingMemory bookCopy(ImageCache& cache, std::uint64_t bytes) = 0;
    };

    ImageCache(std::int32_t maxOpenImages, std::uint64_t maxMemory);
    // Releases every stage, then deletes every image and copy. Runs after
    // every request has finished; it does not wait for busy copies.
    ~ImageCache();
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // Stores a stage for the location in the record's stage field (its memory
    // fields stay). Busy: a BusyImageFilter over a copy no one else holds.
    // Not busy: a copy's stage that other requests may share. With create
    // false an image that is not cached yet is opened without being cached.
    // The state, when asked for, is filled too. Throws Error.
    // `booker`: a busy request that needs a new copy while no idle copy of
    // the image is left and the copies requests hold fill the limit books
    // the copy's room through it first (see copyNeedLocked); without one,
    // the copy opens past the limit.
    void getImageReader(ImageStageRef& ref, const URI& location, bool busy, bool create,
                        CachedStageState* state = nullptr, RoomBooker* booker = nullptr);
    // The answer kept under the key with the location's shared copy (the one
    // a request that only looks would take), when that copy serves the file
    // as it is now; the copy counts as used. Opens nothing; false when no
    // answer is kept or the file cannot be checked. Looks at the file only
    // when it lies on a local file system: a file of any other, or none yet
    // opened, is not touched at all.
    bool findAnswer(const URI& location, const std::string& key, std::string& answer);
    // Opens a new reader for the location and fills the whole record, with no
    // bookkeeping. Throws Error.
    void createImageReader(ImageStageRef& ref, const URI& location);
    // The file's last-write time and size. Throws Error.
    NVFileStat getFileStat(const URI& location);
    // Drops the image and all its copies; returns once every copy has been
    // released by the requests that hold it.
    void removeImage(const URI& location);
    // Stores both limits and evicts what they no longer allow.
    void setLimits(std::int32_t maxOpenImages, std::uint64_t maxMemory);
    // The thread environment that JPEG 2000 readers opened from now on
    // decode with (not owned; it must outlive the cache, and requests using
    // it must run one at a time). Null, the default, decodes on each
    // request's own thread.
    void setReaderThreadEnv(orr_thread_env* env) { readerThreadEnv = env; }
    // How opened files are told local (isLocalFileSystem unless replaced).
    void setFileSystemProbe(FileSystemProbe probe) { fileSystemProbe = probe; }

    std::int32_t getMaxOpenImages() const;
    std::int32_t getNumReaders() const;
    std::uint64_t getMaxMemory() const;
    // The booked memory: the copies' and images' bookings, the closed tiles
    // their readers keep, what reads in flight have reserved and the
    // requests' working memory.
    std::uint64_t getUsedMemory() const;
    // The account the cache's JPEG 2000 readers book in.
    const ReaderMemoryAccount& getReaderAccount() const;
    // The number of copies of the image, -1 when it is not cached.
    std::int32_t getNumImageReaders(const std::string& path) const;

    // Reserves room for a request's own working memory under "maxmemory",
    // waiting on the calling thread: for work off the request threads (a
    // transcode job). Where there is no room the request waits, in the order requests came
    // (a request that holds room and asks for more goes ahead of those that
    // hold none), until requests in flight give theirs back; idle copies go
    // for it, least recently used first, only where what they free with the
    // room left makes up its need. Where every request holding room waits
    // for more (or none holds any), one goes whatever it needs: of those
    // asking for more the one needing least, else the first in line; so one
    // always goes. One that needs at most a 256th of the limit never waits. The wait has no
    // time limit of its own: the interrupt delegate (may be null) is asked
    // while waiting, and its status ends the wait as an Error. Must not be
    // called by a request that holds room already: it asks for more through
    // what it holds.
    WorkingMemory reserveWorkingMemory(std::uint64_t bytes, NVIInterruptDelegate* interrupt);
    // The same line without a thread waiting in it, for requests on request
    // threads: books the room at once where the request may go now (a heavy
    // one only within the heavy limit), into `room`, and returns true;
    // otherwise puts `wait` in the line, ahead of waits put off by
    // deferWait, to be woken with its room later, and returns false. The
    // room never waits for more (see WorkingMemory). Throws Error where
    // waits have been ended.
    // With `deferred` the wait is put off as deferWait puts it. With
    // `forCopy` the room is for a new reader copy (see getImageReader): it
    // never counts as heavy work, and it goes once it fits or once fewer
    // copies than the floor are held busy (with room or without).
    bool reserveOrWait(std::uint64_t bytes, const std::shared_ptr<RoomWait>& wait, WorkingMemory& room,
                       bool deferred = false, bool forCopy = false);
    // Whether a request at work that needs `bytes` would let others go
    // first: its room is heavy and requests wait that stand ahead of it in
    // the line: for a request put off (`wait` deferred), those that came
    // before it was put off; otherwise any whose turn was not put off.
    bool othersWaitAhead(std::uint64_t bytes, const std::shared_ptr<RoomWait>& wait = nullptr) const;
    // Takes a waiting request out of the line, its wait ended with `status`
    // (its client has gone); false where it no longer waits.
    bool cancelWait(const std::shared_ptr<RoomWait>& wait, NVStatus status);
    // Puts a waiting request (its client has shut its sending side and may
    // have gone) behind every request waiting now whose turn was not put
    // off, and behind those that came before it was put off; requests that
    // come later wait behind it, so it waits at most for those ahead of it
    // now, however many come. A request once put off stays so across its
    // waits, its mark kept. False where it no longer waits.
    bool deferWait(const std::shared_ptr<RoomWait>& wait);
    // The server stops and nothing moves: where no heavy request is at work
    // on a request thread, nothing that will end gives room back (replies
    // whose clients do not read may hold it), so the first request waiting
    // without a thread is let go whatever room there is, idle copies making
    // what room they can. True where one went.
    bool admitFirstWhileStopping();
    // The most heavy requests (room booked on a request thread of more than
    // a 256th of "maxmemory") at work at once; a heavy request beyond it
    // waits in the line without a thread, so that heavy requests never take
    // every request thread. Unbounded until set.
    void setHeavyLimit(std::int32_t limit);
    std::int32_t getNumHeavyAtWork() const;
    // The most the requests' working memory has come to since the cache was
    // made or this was last called, which starts the count again.
    std::uint64_t takePeakWorkingMemory();
    // Ends every wait for room, now and from now on, with `status`: the
    // server is stopping, and room held by replies its clients do not take
    // may never come back. NV_SUCCESS lets requests wait again.
    void setWaitsEnded(NVStatus status);
    // Lets go the requests waiting without a thread whose turn has come
    // where no signal told of it, and releases copies evicted for them.
    void pollWaits();
    // What requests in flight have reserved.
    std::uint64_t getWorkingMemory() const;
    // Memory the server holds for its clients outside the cache (the open
    // connections' buffers), changed by `bytes` (up or down): counted in the
    // booked figure, up to an eighth of "maxmemory" (the connections' share),
    // so that room booked for requests leaves room for it. Takes no lock (the
    // HTTP daemon's thread calls it); a request waiting for room that this
    // gives back is let go by pollWaits or by the next room given back.
    void addOutsideMemory(std::int64_t bytes);
    // What addOutsideMemory holds now (not bounded by the share).
    std::uint64_t getOutsideMemory() const;
    // How often a waiting request asks its interrupt delegate (100 ms by
    // default); room given back wakes waiters at once.
    void setWaitSlice(std::chrono::milliseconds slice);
    // The requests waiting for room now.
    std::int32_t getNumWaiting() const;
    // The copies busy requests must hold before a request needing a new
    // copy books its room first (the cores by default; tests).
    void setCopyRoomFloor(std::int32_t copies);
    // The copies held busy by requests now.
    std::int32_t getNumBusyCopies() const;

private:
    // Stages taken out of the cache under the lock, released after it: a
    // stage's release may run long or reach other copies' busy markers.
    // `bytes` is what the evicted ones were booked at.
    struct ReleaseList {
        std::vector<NVIImageStage*> stages;
        std::uint64_t bytes = 0;
    };

    // The row function that measures a copy of the location again after
    // each busy hold; null for the rows whose booking stays as opened.
    static ReaderMemoryMeasure readerMemoryMeasure(const URI& location);

    class Account;

    // The callers of these hold the lock.
    void trim(const NVLogHandle& log, ReleaseList& released);
    // Finds up to `need` bytes of room under the memory limit for a reader
    // of `entry` (null: for a request's working memory), evicting idle
    // copies of other entries least recently used first; returns the room
    // there is then, at most `need`. With `wholeOrNothing`, evicts nothing
    // where what the evictable copies free, with the room there is, cannot
    // make up `need`.
    std::int64_t makeRoom(const ReaderMemoryEntry* entry, std::int64_t need, bool wholeOrNothing = false);
    class LinePlace;
    // Waits, with the lock held through `lock`, for the turn and room to
    // book `bytes` more for a request (`holding`: it holds room already),
    // then books them. NV_SUCCESS, or the interrupt's status.
    NVStatus waitForRoom(std::unique_lock<std::mutex>& lock, std::uint64_t bytes, bool holding, bool large,
                         NVIInterruptDelegate* interrupt);
    // Whether a request asking for `bytes` that holds none may book them
    // now, standing at the front of the line (or alone); evicts what it
    // needs. With the lock held.
    // `forCopy`: room for a new copy (see reserveOrWait).
    bool firstMayGoLocked(std::uint64_t bytes, bool forCopy = false);
    // Where no request holding room worth waiting for runs, nothing will
    // give such room back. Room booked on a request thread never waits for
    // more, and a request admitted from the line has a thread coming (heavy
    // ones are bounded below the threads): so only a thread waiting for
    // more (a job's) holds room that may not come back.
    bool noneGivesRoomBackLocked() const { return largeHolders - waitingLargeHolders <= 0; }
    // Whether a request on a request thread asking for room of `bytes` in
    // all (holding `held` of it, heavy or not) may be heavy at work now.
    bool heavyMayGoLocked(const WorkingMemory* held, std::uint64_t bytes) const;
    // Books `more` for room booked on a request thread where the account
    // has it now (never waiting); false where it has not.
    bool growNowLocked(WorkingMemory& room, std::uint64_t more);
    // Working memory changed by `bytes` (up or down).
    void addWorkingLocked(std::uint64_t bytes);
    // Books the room of a request that held none.
    // `scheduled`: booked on a request thread, never to wait for more.
    // `forCopy`: room a new copy takes over, never heavy work.
    void bookFirstRoomLocked(WorkingMemory& room, std::uint64_t bytes, bool scheduled, bool forCopy = false);
    // Counts the room among the large or not, after its bytes changed.
    void recountLocked(WorkingMemory& room);
    // Room that has just grown from `before` to `after` bytes: where it now
    // holds more than half of "maxmemory", asks the heap's give-back for a
    // trim, so that what the request before it freed on another thread is
    // given back before this one takes new pages beside it.
    void bookedLargeLocked(std::uint64_t before, std::uint64_t after) const;
    // Wakes the requests waiting without a thread whose turn it is.
    void admitWaitsLocked();
    // With the lock held: tells the requests waiting that room or the line
    // has changed.
    void signalRoomLocked();
    // Gives back part of a request's working memory (`done`: all it holds,
    // the request leaving) and wakes the requests waiting.
    void releaseWorkingMemory(WorkingMemory& room, std::uint64_t bytes, bool done);
    // The same with the lock held; the caller releases what was evicted.
    void releaseWorkingLocked(WorkingMemory& room, std::uint64_t bytes, bool done);
    // An idle copy that no request holds, none pins and none of whose
    // readers is reading.
    static bool evictable(const CachedImageReader& reader);
    // Takes the copy out of the cache, its entry given up, its stage put
    // on the release list.
    void evict(CachedImageReader* reader, bool overCount, const NVLogHandle& log, ReleaseList& released);
    // usedMemory, what the readers book in the account and the requests'
    // working memory.
    std::uint64_t bookedMemory() const;
    CachedImage* getCachedImage(const std::string& path, bool create, const NVLogHandle& log);
    CachedImageReader* getCachedImageReader(const std::string& path, CachedImage& image, bool busy,
                                            const NVLogHandle& log);
    void pushFront(CachedImageReader* reader);
    void unlinkReader(CachedImageReader* reader);
    void dump(const NVLogHandle& log) const;
    // Takes an unlinked copy out of its image's list; the image goes too when
    // it has no copy left.
    void removeFromImage(CachedImageReader* reader, const NVLogHandle& log, bool logImage);
    // What a new copy of the image at `path` must book before it opens, 0
    // where it need not: an idle copy of the image is there; fewer than
    // `copyRoomFloor` copies are held busy (with fewer, the cores would
    // idle while a request waits, and their few copies may pass the limit);
    // or the copy's expected size fits beside what is booked once idle
    // copies went. Copies requests hold cannot be evicted, so many requests
    // on images of their own would otherwise each open one past the limit.
    std::uint64_t copyNeedLocked(const std::string& path);
    // What a new copy of the image is expected to book: a copy of an image
    // already open about what its first copy books, the first copy of
    // another what the last first copy opened booked.
    std::uint64_t copyEstimateLocked(const CachedImage* image) const;
    // The end of a request's hold on a chosen copy: unpins it, and on
    // failure marks it idle again and drops it when it was never opened.
    void finishWithReader(CachedImageReader* reader, bool busy, bool failed);
    // The end of a busy hold: books what the copy holds now, marks it idle
    // and evicts what the limits no longer allow.
    void releaseBusyReader(CachedImageReader* reader);

    static void releaseAll(ReleaseList& released);
    // Moves the copies evicted for others' room onto `released`.
    void takeGivenUpLocked(ReleaseList& released);

    // The account of what the copies' readers book; its lock is the
    // cache's one lock.
    const std::shared_ptr<Account> account;
    std::mutex& mutex;
    std::map<std::string, std::unique_ptr<CachedImage>> images;
    CachedImageReader* lruHead = nullptr;
    CachedImageReader* lruTail = nullptr;
    std::int32_t maxOpenImages;
    std::int32_t numReaders = 0;
    std::uint64_t maxMemory;
    // The copies' and images' bookings, without what their readers book in
    // the account.
    std::uint64_t usedMemory = 0;
    // Stages of copies evicted for a read's room, released by that read's
    // thread once the lock is free.
    ReleaseList givenUp;
    // Requests' working memory, how many requests hold some and how many
    // of those wait for more, the requests waiting for room (by ticket, in
    // the order of their turn) and the signal that room was given back.
    std::uint64_t workingMemory = 0;
    // See addOutsideMemory.
    std::atomic<std::int64_t> outsideMemory{0};
    // Small requests never wait and, steady, would always be in flight:
    // only the requests holding more count as ones that will give room
    // back, and those of them waiting for more as ones that will not.
    std::int32_t workingRequests = 0;
    std::int32_t largeHolders = 0;
    std::int32_t waitingLargeHolders = 0;
    struct Waiter {
        std::uint64_t ticket;
        std::uint64_t bytes;
        // Null for a request whose thread waits.
        RoomWait* wait = nullptr;
        // Put behind the others (deferWait): it waits behind every request
        // with a ticket below `behind`, ahead of those with one from there.
        bool deferred = false;
        std::uint64_t behind = 0;
        // Waits for a new copy's room (see reserveOrWait).
        bool forCopy = false;
    };
    // Heavy requests at work on request threads, and their bound.
    // Changed under the lock; read without it by the request scheduler.
    std::atomic<std::int32_t> heavyAtWork{0};
    std::int32_t heavyLimit = INT32_MAX;
    std::uint64_t peakWorkingMemory = 0;
    // Set by endWaits: the status every wait ends with from then on.
    NVStatus waitsEnded = NV_SUCCESS;
    std::deque<Waiter> waitingRequests;
    // Puts a set-aside request's wait in its place in the line.
    void insertWaiterLocked(const Waiter& waiter);
    // Whether `a` stands ahead of `b` in the line (past its holders).
    static bool goesBefore(const Waiter& a, const Waiter& b);
    // Those at the front of waitingRequests that hold room.
    std::size_t holdersInLine = 0;
    std::uint64_t nextTicket = 0;
    std::condition_variable roomFreed;
    // Counts the signals, so that a waiter that let the lock go to ask its
    // interrupt misses none given meanwhile.
    std::uint64_t roomChanges = 0;
    std::chrono::milliseconds waitSlice{100};
    // Copies held busy, the floor of copyNeedLocked, and what the last first
    // copy of an image booked when it opened.
    std::int32_t busyCopies = 0;
    std::int32_t copyRoomFloor = static_cast<std::int32_t>(std::max(std::thread::hardware_concurrency(), 1u));
    std::uint64_t lastFirstCopyBytes = 0;
    orr_thread_env* readerThreadEnv = nullptr;
    FileSystemProbe fileSystemProbe = &isLocalFileSystem;
};

} // namespace Norvane
