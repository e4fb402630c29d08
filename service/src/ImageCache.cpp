#include "ImageCache.h"

#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include "foundation/Error.h"
#include "foundation/HeapGiveBack.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/URI.h"
#include "ImageOpening.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "jpeg2000/ClosedTileBudget.h"
#include "jpeg2000/JPCReader.h"

namespace Norvane {

namespace {

// A byte count as refusals quote it.
std::string mebibytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", double(bytes) / double(1 << 20));
    return text;
}

using SignedSize = std::make_signed_t<std::size_t>;

constexpr auto kBusyPollInterval = std::chrono::milliseconds(1);

// The share of "maxmemory" one read reserves for closed tiles as it begins,
// and the reads in flight that may each reserve that much.
constexpr std::uint64_t kReadStepShare = 64;
constexpr std::int64_t kFullReadSteps = 8;
// A request whose working memory is at most this share of "maxmemory" goes
// without waiting for room.
constexpr std::uint64_t kSmallWorkShare = 256;
// The most of "maxmemory" that memory held outside the cache (the
// connections' share) takes from the requests' room.
constexpr std::uint64_t kOutsideShareOfMemory = 8;

} // namespace

bool isLocalFileSystem(const char* path)
{
    // The kinds' magic numbers, as statfs reports them.
    constexpr unsigned long kExt = 0xEF53;
    constexpr unsigned long kXfs = 0x58465342;
    constexpr unsigned long kBtrfs = 0x9123683E;
    constexpr unsigned long kTmpfs = 0x01021994;
    constexpr unsigned long kOverlay = 0x794C7630;
    struct statfs info{};
    if (!path || ::statfs(path, &info) != 0) {
        return false;
    }
    const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    return type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs || type == kOverlay;
}

// ---------------------------------------------------------------------------
// CachedImage

std::shared_ptr<ImageWarnings> CachedImage::warningsFor(const NVFileStat& file)
{
    if (!warnings || warningsTime != file.modifyTime || warningsSize != file.size) {
        warnings = std::make_shared<ImageWarnings>();
        warningsTime = file.modifyTime;
        warningsSize = file.size;
    }
    return warnings;
}

CachedImageReader* CachedImage::addReader()
{
    auto* reader = new CachedImageReader();
    reader->image = this;
    reader->prevInImage = lastReader;
    if (lastReader) {
        lastReader->nextInImage = reader;
    } else {
        firstReader = reader;
    }
    lastReader = reader;
    return reader;
}

// ---------------------------------------------------------------------------
// StageAnswers

bool StageAnswers::find(const std::string& key, std::string& answer) const
{
    const std::shared_lock lock(mutex);
    for (const auto& [kept, text] : answers) {
        if (kept == key) {
            answer = text;
            return true;
        }
    }
    return false;
}

void StageAnswers::store(const std::string& key, const std::string& answer)
{
    if (key.size() > kMaxAnswerBytes || answer.size() > kMaxAnswerBytes - key.size()) {
        return;
    }
    const std::unique_lock lock(mutex);
    for (auto& [kept, text] : answers) {
        if (kept == key) {
            text = answer;
            return;
        }
    }
    if (answers.size() >= kMaxAnswers) {
        answers.erase(answers.begin());
    }
    answers.emplace_back(key, answer);
}

// ---------------------------------------------------------------------------
// ImageCache::BusyImageFilter

ImageCache::BusyImageFilter* ImageCache::BusyImageFilter::create()
{
    return new (std::nothrow) BusyImageFilter();
}

ImageCache::BusyImageFilter::~BusyImageFilter()
{
    // The last touch of the copy: once it reads idle, the cache may evict or
    // delete it. The reader stage is released by the filter base afterwards,
    // through this filter's own reference.
    if (reader && cache) {
        cache->releaseBusyReader(reader);
    } else if (reader) {
        reader->idle.store(true, std::memory_order_release);
    }
}

NVIModificationFlags ImageCache::BusyImageFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    return previous ? previous->getModifications(scene) : NVI_MOD_LOSSLESS;
}

// ---------------------------------------------------------------------------
// ImageCache::Account

// The cache as the account of its readers. Readers may outlive the cache
// (a stage a request still held); they then find room nowhere.
class ImageCache::Account : public ReaderMemoryAccount {
public:
    explicit Account(ImageCache* owner) : cache(owner) {}

    // Guarded by the lock.
    ImageCache* cache;

protected:
    std::int64_t makeRoomLocked(const ReaderMemoryEntry& entry, std::int64_t need) override
    {
        return cache ? cache->makeRoom(&entry, need) : 0;
    }
    void releaseGivenUp() override
    {
        ReleaseList released;
        {
            const std::lock_guard lock(mutex());
            if (!cache) {
                return;
            }
            // A reader calls this after each change of its booking: room
            // it gave back may be what a waiting request needs. (The cache
            // may go once the lock is free, so the signal is given under it.)
            cache->signalRoomLocked();
            if (cache->givenUp.stages.empty()) {
                return;
            }
            std::swap(released, cache->givenUp);
        }
        releaseAll(released);
    }
    std::int64_t readerBound() const override
    {
        return cache ? static_cast<std::int64_t>(std::min<std::uint64_t>(cache->maxMemory, INT64_MAX)) : 0;
    }
    // Reads in flight each reserve a small share, so that a few of them
    // leave most of the limit to the idle copies' tiles; what a read keeps
    // beyond it is found as it ends. Many reads at once share what
    // kFullReadSteps of them would reserve: a server of many threads would
    // otherwise hold the whole limit for reads that close little, and push
    // every idle copy's tiles out.
    std::int64_t readStep() const override
    {
        if (!cache) {
            return 0;
        }
        const auto step = static_cast<std::int64_t>(
            std::min<std::uint64_t>(JPCReader::kTileCacheBytes, cache->maxMemory / kReadStepShare));
        const std::int64_t reads = readsInFlightLocked();
        return reads > kFullReadSteps ? step * kFullReadSteps / reads : step;
    }
};

// ---------------------------------------------------------------------------
// ImageCache

ImageCache::ImageCache(std::int32_t maxOpenImages, std::uint64_t maxMemory)
    : account(std::make_shared<Account>(this)), mutex(account->mutex()), maxOpenImages(maxOpenImages),
      maxMemory(maxMemory)
{
}

ImageCache::~ImageCache()
{
    {
        const std::lock_guard lock(mutex);
        account->cache = nullptr;
        for (auto& [path, image] : images) {
            for (CachedImageReader* reader = image->firstReader; reader; reader = reader->nextInImage) {
                if (reader->entry) {
                    account->giveUpLocked(*reader->entry);
                }
            }
        }
    }
    releaseAll(givenUp);
    // Every stage goes before any record: a cached mosaic's stage holds busy
    // markers over its member files' copies, and releasing it marks those
    // copies idle, so they must still exist.
    ReleaseList released;
    for (auto& [path, image] : images) {
        for (CachedImageReader* reader = image->firstReader; reader; reader = reader->nextInImage) {
            released.stages.push_back(reader->stage);
            reader->stage = nullptr;
        }
    }
    releaseAll(released);
    for (auto& [path, image] : images) {
        for (CachedImageReader* reader = image->firstReader; reader;) {
            CachedImageReader* next = reader->nextInImage;
            delete reader;
            reader = next;
        }
    }
    images.clear();
}

void ImageCache::takeGivenUpLocked(ReleaseList& released)
{
    released.stages.insert(released.stages.end(), givenUp.stages.begin(), givenUp.stages.end());
    released.bytes += givenUp.bytes;
    givenUp.stages.clear();
    givenUp.bytes = 0;
}

void ImageCache::releaseAll(ReleaseList& released)
{
    for (NVIImageStage*& stage : released.stages) {
        releaseAndClear(stage);
    }
    released.stages.clear();
    // An evicted reader's many small records (a JPEG 2000 file's metadata
    // nodes, say) lie between what other readers still hold: the heap keeps
    // them from the system unless asked, and the process would stay above
    // "maxmemory" after its cache evicted down to it.
    HeapGiveBack::noteFreedInProcess(
        static_cast<std::int64_t>(std::min<std::uint64_t>(released.bytes, INT64_MAX)));
    released.bytes = 0;
}

void ImageCache::pushFront(CachedImageReader* reader)
{
    reader->lruPrev = nullptr;
    reader->lruNext = lruHead;
    if (lruHead) {
        lruHead->lruPrev = reader;
    } else {
        lruTail = reader;
    }
    lruHead = reader;
}

void ImageCache::unlinkReader(CachedImageReader* reader)
{
    if (reader->lruPrev) {
        reader->lruPrev->lruNext = reader->lruNext;
    } else if (lruHead == reader) {
        lruHead = reader->lruNext;
    }
    if (reader->lruNext) {
        reader->lruNext->lruPrev = reader->lruPrev;
    } else if (lruTail == reader) {
        lruTail = reader->lruPrev;
    }
    reader->lruPrev = nullptr;
    reader->lruNext = nullptr;
}

void ImageCache::removeFromImage(CachedImageReader* reader, const NVLogHandle& log, bool logImage)
{
    CachedImage* image = reader->image;
    if (reader->prevInImage) {
        reader->prevInImage->nextInImage = reader->nextInImage;
    } else {
        image->firstReader = reader->nextInImage;
    }
    if (reader->nextInImage) {
        reader->nextInImage->prevInImage = reader->prevInImage;
    } else {
        image->lastReader = reader->prevInImage;
    }
    reader->prevInImage = nullptr;
    reader->nextInImage = nullptr;
    reader->image = nullptr;
    if (image->firstReader) {
        return;
    }
    usedMemory -= image->imageMemory;
    if (logImage) {
        log.debug("removing cached image '%s' (memory: %zu+%zu)", image->path.c_str(), std::size_t(usedMemory),
                  std::size_t(image->imageMemory));
    }
    images.erase(image->path);
}

CachedImage* ImageCache::getCachedImage(const std::string& path, bool create, const NVLogHandle& log)
{
    if (const auto found = images.find(path); found != images.end()) {
        return found->second.get();
    }
    if (!create) {
        return nullptr;
    }
    log.debug("creating cached image '%s'", path.c_str());
    auto image = std::make_unique<CachedImage>();
    image->path = path;
    return images.emplace(path, std::move(image)).first->second.get();
}

CachedImageReader* ImageCache::getCachedImageReader(const std::string& path, CachedImage& image, bool busy,
                                                    const NVLogHandle& log)
{
    std::int32_t index = 0;
    for (CachedImageReader* reader = image.firstReader; reader; reader = reader->nextInImage, ++index) {
        // A request that only looks shares the first copy even while another
        // request decodes from it.
        if (!busy || reader->idle.load(std::memory_order_acquire)) {
            log.debug("reusing cached image reader '%s' (copy = %d)", path.c_str(), index);
            unlinkReader(reader);
            pushFront(reader);
            return reader;
        }
    }
    log.debug("creating cached image reader '%s' (copy = %d)", path.c_str(), index);
    CachedImageReader* reader = image.addReader();
    pushFront(reader);
    ++numReaders;
    return reader;
}

void ImageCache::dump(const NVLogHandle& log) const
{
    NVIOLogWriterInf* writer = log.getWriter();
    if (!writer) {
        return;
    }
    char line[1024];
    writer->write(NV_LOG_DEBUG, "current image cache:");
    for (const auto& [path, image] : images) {
        std::size_t count = 0;
        for (const CachedImageReader* reader = image->firstReader; reader; reader = reader->nextInImage) {
            ++count;
        }
        std::snprintf(line, sizeof line, "   %s @ n = %zu mem = %zu", path.c_str(), count,
                      std::size_t(image->imageMemory));
        writer->write(NV_LOG_DEBUG, line);
    }
    writer->write(NV_LOG_DEBUG, "current image reader cache:");
    for (const CachedImageReader* reader = lruHead; reader; reader = reader->lruNext) {
        std::snprintf(line, sizeof line, "   %s @ mem = %zu ts = %lld idle = %s", reader->image->path.c_str(),
                      std::size_t(reader->readerMemory), static_cast<long long>(reader->timestamp),
                      reader->idle.load(std::memory_order_acquire) ? "true" : "false");
        writer->write(NV_LOG_DEBUG, line);
    }
}

std::uint64_t ImageCache::bookedMemory() const
{
    return usedMemory + static_cast<std::uint64_t>(std::max<std::int64_t>(account->heldLocked(), 0)) +
           workingMemory + std::min(getOutsideMemory(), maxMemory / kOutsideShareOfMemory);
}

void ImageCache::addOutsideMemory(std::int64_t bytes)
{
    outsideMemory.fetch_add(bytes, std::memory_order_relaxed);
}

std::uint64_t ImageCache::getOutsideMemory() const
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(outsideMemory.load(std::memory_order_relaxed), 0));
}

const ReaderMemoryAccount& ImageCache::getReaderAccount() const
{
    return *account;
}

bool ImageCache::evictable(const CachedImageReader& reader)
{
    return reader.idle.load(std::memory_order_acquire) && reader.pins == 0 &&
           !(reader.entry && reader.entry->reading > 0);
}

void ImageCache::evict(CachedImageReader* reader, bool overCount, const NVLogHandle& log, ReleaseList& released)
{
    const bool overMemory = bookedMemory() > maxMemory;
    --numReaders;
    usedMemory -= reader->readerMemory;
    // The copy's readers go with it, and the closed tiles they keep.
    std::uint64_t tiles = 0;
    if (reader->entry) {
        tiles = static_cast<std::uint64_t>(std::max<std::int64_t>(reader->entry->held, 0));
        account->giveUpLocked(*reader->entry);
    }
    const std::uint64_t bytes = reader->readerMemory + tiles;
    const char* path = reader->image->path.c_str();
    if (overCount && overMemory) {
        log.debug("removing cached image reader '%s' (open image and memory limit %zu+%zu)", path,
                  std::size_t(bookedMemory()), std::size_t(bytes));
    } else if (overCount) {
        log.debug("removing cached image reader '%s' (opened image limit)", path);
    } else {
        log.debug("removing cached image reader '%s' (memory limit %zu+%zu)", path, std::size_t(bookedMemory()),
                  std::size_t(bytes));
    }
    unlinkReader(reader);
    removeFromImage(reader, log, true);
    released.stages.push_back(reader->stage);
    released.bytes += bytes;
    delete reader;
}

void ImageCache::trim(const NVLogHandle& log, ReleaseList& released)
{
    NVIOLogWriterInf* writer = log.getWriter();
    bool overCount = numReaders > maxOpenImages;
    CachedImageReader* reader = lruTail;
    // The most recently used copy is never evicted, so the copy a request
    // has just taken survives its own trim. A copy goes with the closed
    // tiles its readers keep.
    while (reader && reader != lruHead && (overCount || bookedMemory() > maxMemory)) {
        if (writer && writer->getLevel() >= std::int32_t(NV_LOG_DEBUG3)) {
            dump(log);
        }
        CachedImageReader* previous = reader->lruPrev;
        if (evictable(*reader)) {
            evict(reader, overCount, log, released);
        }
        overCount = numReaders > maxOpenImages;
        reader = previous;
    }
}

std::int64_t ImageCache::makeRoom(const ReaderMemoryEntry* entry, std::int64_t need, bool wholeOrNothing)
{
    const std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxMemory, INT64_MAX));
    const auto room = [&] {
        return limit - static_cast<std::int64_t>(std::min<std::uint64_t>(bookedMemory(), INT64_MAX));
    };
    const auto goes = [entry](const CachedImageReader& reader) {
        return (!entry || reader.entry.get() != entry) && evictable(reader);
    };
    if (wholeOrNothing && room() < need) {
        // Copies evicted for a need they cannot make up would only wait
        // unbooked, their work lost, until the need is met some other way.
        std::int64_t freed = 0;
        for (const CachedImageReader* reader = lruTail; reader && reader != lruHead && room() + freed < need;
             reader = reader->lruPrev) {
            if (goes(*reader)) {
                const std::int64_t tiles = reader->entry ? std::max<std::int64_t>(reader->entry->held, 0) : 0;
                freed += static_cast<std::int64_t>(std::min<std::uint64_t>(reader->readerMemory, INT64_MAX / 2)) + tiles;
            }
        }
        if (room() + freed < need) {
            return std::clamp<std::int64_t>(room(), 0, std::max<std::int64_t>(need, 0));
        }
    }
    const NVLogHandle log;
    CachedImageReader* reader = lruTail;
    while (reader && reader != lruHead && room() < need) {
        CachedImageReader* previous = reader->lruPrev;
        if (goes(*reader)) {
            evict(reader, false, log, givenUp);
        }
        reader = previous;
    }
    return std::clamp<std::int64_t>(room(), 0, std::max<std::int64_t>(need, 0));
}

void ImageCache::finishWithReader(CachedImageReader* reader, bool busy, bool failed)
{
    const NVLogHandle log;
    const std::lock_guard lock(mutex);
    --reader->pins;
    if (!failed) {
        return;
    }
    // A failed request never leaves its copy busy: eviction would pass it
    // over and removeImage would wait for it for ever.
    if (busy) {
        reader->idle.store(true, std::memory_order_release);
        --busyCopies;
    }
    // A copy that was never opened serves nothing; the next request makes a
    // new one. removeImage deletes detached copies itself.
    if (!reader->detached && !reader->stage && reader->pins == 0 && reader->idle.load(std::memory_order_acquire)) {
        unlinkReader(reader);
        --numReaders;
        usedMemory -= reader->readerMemory;
        removeFromImage(reader, log, false);
        delete reader;
    }
}

void ImageCache::releaseBusyReader(CachedImageReader* reader)
{
    const NVLogHandle log;
    ReleaseList released;
    // The copy is measured without the lock (its readers take it to
    // measure); it stays busy meanwhile, so nothing evicts it, but a request
    // that shares it may open its file anew, so its stage is held.
    NVIImageStage* stage = nullptr;
    ReaderMemoryMeasure measure = nullptr;
    {
        const std::lock_guard lock(mutex);
        // A detached copy is no longer booked; its owner deletes it once idle.
        if (!reader->detached && reader->stage && reader->measureMemory) {
            stage = reader->stage;
            stage->retain();
            measure = reader->measureMemory;
        }
    }
    const std::uint64_t now = stage ? measure(*stage) : 0;
    {
        const std::lock_guard lock(mutex);
        bool grown = false;
        if (stage && !reader->detached && reader->stage == stage) {
            grown = now > reader->readerMemory;
            usedMemory = usedMemory - reader->readerMemory + now;
            reader->readerMemory = now;
        }
        // Room claimed for a whole read its request never began goes back.
        if (reader->entry) {
            account->dropClaimsLocked(*reader->entry);
        }
        reader->idle.store(true, std::memory_order_release);
        --busyCopies;
        // Only a larger booking can take the cache over its limit.
        if (grown) {
            trim(log, released);
        }
        // An idle copy can go for the room a waiting request needs.
        signalRoomLocked();
        takeGivenUpLocked(released);
    }
    releaseAndClear(stage);
    releaseAll(released);
}

std::uint64_t ImageCache::copyEstimateLocked(const CachedImage* image) const
{
    if (image && image->firstReader && image->firstReader->stage) {
        return image->firstReader->readerMemory;
    }
    return lastFirstCopyBytes;
}

std::uint64_t ImageCache::copyNeedLocked(const std::string& path)
{
    if (busyCopies < copyRoomFloor || waitsEnded != NV_SUCCESS) {
        return 0;
    }
    const auto found = images.find(path);
    const CachedImage* image = found != images.end() ? found->second.get() : nullptr;
    if (image) {
        for (const CachedImageReader* reader = image->firstReader; reader; reader = reader->nextInImage) {
            if (reader->idle.load(std::memory_order_acquire)) {
                return 0;
            }
        }
    }
    const std::uint64_t need = copyEstimateLocked(image);
    const auto asked = static_cast<std::int64_t>(std::min<std::uint64_t>(need, INT64_MAX));
    return asked == 0 || makeRoom(nullptr, asked, true) >= asked ? 0 : need;
}

void ImageCache::getImageReader(ImageStageRef& ref, const URI& location, bool busy, bool create,
                                CachedStageState* state, RoomBooker* booker)
{
    if (state) {
        *state = CachedStageState{};
    }
    const std::string path = location.toString();
    const NVLogHandle log;
    CachedImageReader* reader = nullptr;
    ReleaseList released;
    // Room booked for a new copy through the booker; it becomes the copy's
    // booking as the copy is made.
    WorkingMemory copyRoom;
    bool copyBooked = false;
    if (busy && create && booker) {
        // The room a wait for the copy booked, on the run after it.
        copyRoom = booker->bookCopy(*this, 0);
        copyBooked = copyRoom.cache != nullptr;
    }
    for (;;) {
        std::uint64_t copyNeed = 0;
        {
            const std::lock_guard lock(mutex);
            if (busy && create && booker && !copyBooked) {
                copyNeed = copyNeedLocked(path);
            }
            CachedImage* image = copyNeed == 0 ? getCachedImage(path, create, log) : nullptr;
            if (image) {
                const std::int32_t copies = numReaders;
                // A copy of an image open already has a size to go by.
                // Another image's may be far larger or smaller: it stands
                // in only where the copies at work fill the limit and one
                // more would take it past (see copyNeedLocked).
                const bool tight = busy && create && booker && busyCopies >= copyRoomFloor;
                const std::uint64_t estimate =
                    tight || (image->firstReader && image->firstReader->stage) ? copyEstimateLocked(image) : 0;
                try {
                    reader = getCachedImageReader(path, *image, busy, log);
                } catch (...) {
                    if (!image->firstReader) {
                        images.erase(path);
                    }
                    throw;
                }
                // A new copy is booked from now on at what its image's first
                // copy takes (or at the room booked for it), so that requests
                // that come while it opens find the room taken; its opening
                // books what it truly takes.
                if (numReaders > copies && !reader->stage) {
                    reader->readerMemory = copyRoom.cache == this ? copyRoom.bytes : estimate;
                    usedMemory += reader->readerMemory;
                }
                if (copyRoom.cache == this) {
                    releaseWorkingLocked(copyRoom, copyRoom.bytes, true);
                }
                if (busy) {
                    reader->idle.store(false, std::memory_order_relaxed);
                    ++busyCopies;
                }
                ++reader->pins;
                trim(log, released);
            }
            takeGivenUpLocked(released);
        }
        releaseAll(released);
        if (copyNeed == 0) {
            break;
        }
        // Ends the run where the request must wait for it.
        copyRoom = booker->bookCopy(*this, copyNeed);
        copyBooked = true;
    }

    if (!reader) {
        // Neither cached, nor booked, nor marked busy.
        ImageStageRef uncached;
        createImageReader(uncached, location);
        ref.reset(uncached.stage);
        return;
    }

    try {
        // The file's time is read before any reader is opened, so a missing
        // file fails here and opens nothing.
        const NVFileStat file = getFileStat(location);
        // A copy serves the file it was opened from: a file replaced by an
        // older one (a restored or copied file keeps its time) or rewritten
        // with another size within the same second is opened anew.
        const auto servesFile = [&file](const CachedImageReader& copy) {
            return copy.stage && copy.timestamp == file.modifyTime && copy.fileSize == file.size;
        };
        ImageStageRef current;
        std::shared_ptr<StageAnswers> answers;
        bool hadStage = false;
        {
            const std::lock_guard lock(mutex);
            hadStage = reader->stage != nullptr;
            if (servesFile(*reader)) {
                current.reset(reader->stage);
                answers = reader->answers;
            }
        }
        if (!current.stage) {
            if (hadStage) {
                log.debug("reopening '%s'", path.c_str());
            }
            std::shared_ptr<ImageWarnings> warnings;
            {
                const std::lock_guard lock(mutex);
                if (!reader->detached) {
                    warnings = reader->image->warningsFor(file);
                }
            }
            ImageStageRef opened;
            {
                const ImageWarnings::Scope warningsScope(std::move(warnings));
                createImageReader(opened, location);
            }
            // The copy's readers book in the cache from their first read.
            const auto entry = std::make_shared<ReaderMemoryEntry>(account);
            setReaderMemoryEntry(opened, entry);
            const auto measure = readerMemoryMeasure(location);
            NVFileSpec fileSpec;
            const bool localFile = location.toFileSpec(fileSpec, NVFileSpec::kUTF8) == NV_SUCCESS &&
                                   fileSystemProbe(fileSpec.getNativeString());
            auto openedAnswers = std::make_shared<StageAnswers>();
            NVIImageStage* replaced = nullptr;
            bool booked = false;
            std::uint64_t total = 0;
            std::uint64_t old = 0;
            std::uint64_t estimated = 0;
            {
                // Requests that share a copy may reopen it at the same time;
                // the stage is swapped and booked under the lock, and a
                // request that finds a stage as new as its own keeps that one.
                const std::lock_guard lock(mutex);
                if (reader->detached) {
                    current.reset(opened.stage);
                } else if (servesFile(*reader)) {
                    current.reset(reader->stage);
                    answers = reader->answers;
                } else {
                    CachedImage& image = *reader->image;
                    old = reader->readerMemory + image.imageMemory;
                    // What a new copy was booked at before it opened.
                    estimated = reader->stage ? 0 : reader->readerMemory;
                    opened.stage->retain();
                    replaced = reader->stage;
                    reader->stage = opened.stage;
                    reader->timestamp = file.modifyTime;
                    reader->fileSize = file.size;
                    reader->localFile = localFile;
                    reader->readerMemory = opened.readerMemory;
                    reader->measureMemory = measure;
                    reader->answers = openedAnswers;
                    answers = std::move(openedAnswers);
                    // The replaced stage's readers go with it.
                    if (reader->entry) {
                        account->giveUpLocked(*reader->entry);
                    }
                    reader->entry = entry;
                    if (image.firstReader == reader && !reader->nextInImage) {
                        lastFirstCopyBytes = opened.readerMemory + std::max(image.imageMemory, opened.imageMemory);
                    }
                    image.imageMemory = std::max(image.imageMemory, opened.imageMemory);
                    total = reader->readerMemory + image.imageMemory;
                    usedMemory += total - old;
                    trim(log, released);
                    booked = true;
                    current.reset(reader->stage);
                }
            }
            releaseAndClear(replaced);
            releaseAll(released);
            if (booked) {
                log.debug("'%s' using %zu bytes (delta %zd)", path.c_str(), std::size_t(total),
                          static_cast<SignedSize>(total - (old - estimated)));
            }
        }

        if (busy) {
            BusyImageFilter* marker = BusyImageFilter::create();
            if (!marker) {
                throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create busy image filter");
            }
            if (const NVStatus status = marker->init(current.stage); status != NV_SUCCESS) {
                marker->release();
                throw NV_ERROR(status).appendf("could not create busy image filter");
            }
            marker->reader = reader;
            marker->cache = this;
            ref.reset(marker);
            marker->release();
        } else {
            ref.reset(current.stage);
        }
        if (state) {
            state->file = file;
            state->fileKnown = true;
            state->answers = std::move(answers);
        }
    } catch (...) {
        finishWithReader(reader, busy, true);
        throw;
    }
    finishWithReader(reader, busy, false);
}

bool ImageCache::findAnswer(const URI& location, const std::string& key, std::string& answer)
{
    std::shared_ptr<StageAnswers> answers;
    std::int64_t timestamp = 0;
    std::int64_t fileSize = -1;
    {
        const std::lock_guard lock(mutex);
        const auto found = images.find(location.toString());
        CachedImageReader* reader = found != images.end() ? found->second->firstReader : nullptr;
        if (!reader || !reader->stage || !reader->answers || !reader->localFile) {
            return false;
        }
        answers = reader->answers;
        timestamp = reader->timestamp;
        fileSize = reader->fileSize;
        unlinkReader(reader);
        pushFront(reader);
    }
    NVFileStat file;
    try {
        file = getFileStat(location);
    } catch (const Error&) {
        return false;
    }
    return file.modifyTime == timestamp && file.size == fileSize && answers->find(key, answer);
}

void ImageCache::createImageReader(ImageStageRef& ref, const URI& location)
{
    const NVLogHandle log;
    const std::string path = location.toString();
    log.debug("opening '%s' ...", path.c_str());
    NVFileSpec file;
    if (location.toFileSpec(file, NVFileSpec::kUTF8) != NV_SUCCESS) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("unsupported url protocol");
    }
    openImage(ref, file, true, this);
    if (readerThreadEnv) {
        Norvane::setReaderThreadEnv(ref, readerThreadEnv);
    }
    // Georeferencing from a side file is a bonus; the image opens without it.
    if (const auto readAuxXml = formatTable().readAuxXmlGeoCoord) {
        try {
            (void)readAuxXml(*ref.stage, file);
        } catch (const NVUtilException&) {
        } catch (const std::bad_alloc&) {
        }
    }
    log.debug("opened '%s' ... done", path.c_str());
}

ReaderMemoryMeasure ImageCache::readerMemoryMeasure(const URI& location)
{
    NVFileSpec file;
    if (location.toFileSpec(file, NVFileSpec::kUTF8) != NV_SUCCESS) {
        return nullptr;
    }
    return getReaderMemoryMeasure(file);
}

NVFileStat ImageCache::getFileStat(const URI& location)
{
    NVFileSpec file;
    if (location.toFileSpec(file, NVFileSpec::kUTF8) != NV_SUCCESS) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("unsupported url protocol");
    }
    NVFileStat info;
    if (const NVStatus status = file.stat(info); status != NV_SUCCESS) {
        throwCouldNotGetFileStats(status, file);
    }
    return info;
}

void ImageCache::removeImage(const URI& location)
{
    const std::string path = location.toString();
    const NVLogHandle log;
    std::unique_ptr<CachedImage> image;
    std::vector<CachedImageReader*> readers;
    {
        const std::lock_guard lock(mutex);
        const auto found = images.find(path);
        if (found == images.end()) {
            return;
        }
        image = std::move(found->second);
        images.erase(found);
        for (CachedImageReader* reader = image->firstReader; reader; reader = reader->nextInImage) {
            unlinkReader(reader);
            --numReaders;
            usedMemory -= reader->readerMemory;
            if (reader->entry) {
                account->giveUpLocked(*reader->entry);
            }
            reader->detached = true;
            readers.push_back(reader);
        }
        usedMemory -= image->imageMemory;
    }

    // Wait without the lock: a request that holds a copy of this image may
    // need the cache itself before it lets go (a mosaic opening a member).
    for (;;) {
        bool released = true;
        {
            const std::lock_guard lock(mutex);
            for (const CachedImageReader* reader : readers) {
                if (reader->pins != 0 || !reader->idle.load(std::memory_order_acquire)) {
                    released = false;
                    break;
                }
            }
        }
        if (released) {
            break;
        }
        std::this_thread::sleep_for(kBusyPollInterval);
    }

    for (CachedImageReader* reader : readers) {
        releaseAndClear(reader->stage);
    }
    for (CachedImageReader* reader : readers) {
        delete reader;
    }
    log.debug("removed cached image '%s' with %d image readers", path.c_str(), static_cast<int>(readers.size()));
}

void ImageCache::setLimits(std::int32_t maxOpenImages, std::uint64_t maxMemory)
{
    const NVLogHandle log;
    ReleaseList released;
    {
        const std::lock_guard lock(mutex);
        this->maxOpenImages = maxOpenImages;
        this->maxMemory = maxMemory;
        trim(log, released);
        // A larger limit may let waiting requests go.
        signalRoomLocked();
        takeGivenUpLocked(released);
    }
    releaseAll(released);
}

std::int32_t ImageCache::getMaxOpenImages() const
{
    const std::lock_guard lock(mutex);
    return maxOpenImages;
}

std::int32_t ImageCache::getNumReaders() const
{
    const std::lock_guard lock(mutex);
    return numReaders;
}

std::uint64_t ImageCache::getMaxMemory() const
{
    const std::lock_guard lock(mutex);
    return maxMemory;
}

std::uint64_t ImageCache::getUsedMemory() const
{
    const std::lock_guard lock(mutex);
    return bookedMemory();
}

ImageCache::WorkingMemory& ImageCache::WorkingMemory::operator=(WorkingMemory&& other) noexcept
{
    if (this != &other) {
        release();
        cache = std::exchange(other.cache, nullptr);
        bytes = std::exchange(other.bytes, 0);
        used = std::exchange(other.used, 0);
        large = std::exchange(other.large, false);
        scheduled = std::exchange(other.scheduled, false);
        running = std::exchange(other.running, false);
        heavy = std::exchange(other.heavy, false);
        wholeNeed = std::exchange(other.wholeNeed, 0);
    }
    return *this;
}

std::uint64_t ImageCache::WorkingMemory::getBytes() const
{
    return bytes;
}

void ImageCache::WorkingMemory::release()
{
    if (cache) {
        cache->releaseWorkingMemory(*this, bytes, true);
    }
}

void ImageCache::WorkingMemory::shrinkTo(std::uint64_t kept)
{
    if (cache && kept < bytes) {
        cache->releaseWorkingMemory(*this, bytes - kept, false);
    }
}

void ImageCache::WorkingMemory::shrink(std::uint64_t less)
{
    if (!cache || less == 0) {
        return;
    }
    if (scheduled) {
        // Kept booked: the stage that gives it back now may ask for it
        // again (the next band's strips), and the request must not then
        // find the room gone.
        const std::lock_guard lock(cache->mutex);
        used -= std::min(less, used);
        return;
    }
    less = std::min(less, bytes);
    if (less > 0) {
        cache->releaseWorkingMemory(*this, less, false);
    }
}

void ImageCache::WorkingMemory::finishWork()
{
    if (!cache) {
        return;
    }
    ReleaseList released;
    {
        const std::lock_guard lock(cache->mutex);
        running = false;
        cache->recountLocked(*this);
        // A heavy request in line may go to work now.
        cache->signalRoomLocked();
        std::swap(released, cache->givenUp);
    }
    releaseAll(released);
}

std::uint64_t ImageCache::WorkingMemory::getLimit() const
{
    return cache ? cache->getMaxMemory() : UINT64_MAX;
}

NVStatus ImageCache::WorkingMemory::grow(std::uint64_t more, NVIInterruptDelegate* interrupt)
{
    if (!cache || more == 0) {
        return NV_SUCCESS;
    }
    ReleaseList released;
    NVStatus status = NV_SUCCESS;
    {
        std::unique_lock lock(cache->mutex);
        if (more > cache->maxMemory) {
            StatusData::setNote(NV_OUT_OF_MEMORY, "the request asks for " + mebibytes(more) +
                                                      " more at once beside the " + mebibytes(used) +
                                                      " it holds; maxmemory is " + mebibytes(cache->maxMemory) +
                                                      ", " + mebibytes(more - cache->maxMemory) + " too little");
            return NV_OUT_OF_MEMORY;
        }
        if (scheduled) {
            // Never waits: what cannot be met now is met on the request's
            // next run, booked whole before it starts. Only an ask that
            // passes "maxmemory" alone is refused: what the request booked
            // first joins it in the whole need, which goes when nothing else
            // holds room (see growNowLocked), so that a larger limit never
            // refuses what a smaller one answers.
            if (!cache->growNowLocked(*this, more)) {
                wholeNeed = std::max(wholeNeed, used + more);
                status = NVI_INTERRUPTED;
            }
        } else {
            status = cache->waitForRoom(lock, more, true, large, interrupt);
            if (status == NV_SUCCESS) {
                cache->bookedLargeLocked(bytes, bytes + more);
                cache->addWorkingLocked(more);
                bytes += more;
                used = bytes;
                cache->recountLocked(*this);
            }
        }
        std::swap(released, cache->givenUp);
    }
    releaseAll(released);
    return status;
}

// A request's place in the line of requests waiting for room. It leaves the
// line however the wait ends (room found, the request stopped, an exception
// from eviction, logging or the interrupt delegate), so that no ticket is
// left at the front for every later request to wait behind.
class ImageCache::LinePlace {
public:
    LinePlace(ImageCache& owner, std::unique_lock<std::mutex>& held, bool holding, bool large, std::uint64_t bytes)
        : cache(owner), lock(held), ticket(owner.nextTicket++), holding(holding), large(holding && large)
    {
        // A request holding room gives it back only once it has what it
        // asks for now: it goes ahead of requests that hold none.
        if (holding) {
            cache.waitingRequests.insert(
                cache.waitingRequests.begin() + static_cast<std::ptrdiff_t>(cache.holdersInLine), {ticket, bytes});
            ++cache.holdersInLine;
            if (this->large) {
                ++cache.waitingLargeHolders;
            }
            // The request at the front may find itself the only one left
            // that could give room back.
            cache.signalRoomLocked();
        } else {
            cache.waitingRequests.push_back({ticket, bytes});
        }
    }
    ~LinePlace()
    {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        const auto found = std::find_if(cache.waitingRequests.begin(), cache.waitingRequests.end(),
                                        [this](const Waiter& waiter) { return waiter.ticket == ticket; });
        if (found != cache.waitingRequests.end()) {
            cache.waitingRequests.erase(found);
        }
        if (holding) {
            --cache.holdersInLine;
        }
        if (large) {
            --cache.waitingLargeHolders;
        }
        // The next in line may find room now, or find itself alone.
        cache.signalRoomLocked();
    }
    LinePlace(const LinePlace&) = delete;
    LinePlace& operator=(const LinePlace&) = delete;

    bool atFront() const { return cache.waitingRequests.front().ticket == ticket; }
    // The one to go where no request holding room runs: of the requests
    // in flight waiting for more, the one needing least (the earliest of
    // equals), since it is the likeliest to finish and give back all it
    // holds; where none waits, the front of the line.
    bool goesFirstWhenAllWait() const
    {
        const auto& line = cache.waitingRequests;
        if (cache.holdersInLine == 0) {
            return atFront();
        }
        const auto least = std::min_element(
            line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cache.holdersInLine),
            [](const Waiter& a, const Waiter& b) { return a.bytes < b.bytes; });
        return least->ticket == ticket;
    }

private:
    ImageCache& cache;
    std::unique_lock<std::mutex>& lock;
    const std::uint64_t ticket;
    const bool holding;
    const bool large;
};

bool ImageCache::heavyMayGoLocked(const WorkingMemory* held, std::uint64_t bytes) const
{
    return bytes <= maxMemory / kSmallWorkShare || (held && held->heavy) || heavyAtWork < heavyLimit;
}

bool ImageCache::growNowLocked(WorkingMemory& room, std::uint64_t more)
{
    if (room.used + more <= room.bytes) {
        room.used += more;
        return true;
    }
    const std::uint64_t extra = room.used + more - room.bytes;
    // Small room never waits, as a small first booking does not.
    if (room.bytes + extra > maxMemory / kSmallWorkShare) {
        const std::int64_t need = static_cast<std::int64_t>(std::min<std::uint64_t>(extra, INT64_MAX));
        if (!heavyMayGoLocked(&room, room.bytes + extra)) {
            return false;
        }
        if (makeRoom(nullptr, need, true) < need) {
            // Where no other request holds room worth waiting for and none
            // waits, nothing will give room back: the request goes past the
            // limit by what it asks, idle copies making what room they can,
            // as its whole need would go on its next run.
            const std::int32_t others = largeHolders - (room.large ? 1 : 0);
            if (others > 0 || !waitingRequests.empty()) {
                return false;
            }
            makeRoom(nullptr, need);
        }
    }
    bookedLargeLocked(room.bytes, room.bytes + extra);
    room.bytes += extra;
    room.used += more;
    addWorkingLocked(extra);
    recountLocked(room);
    return true;
}

void ImageCache::bookedLargeLocked(std::uint64_t before, std::uint64_t after) const
{
    // Only room this large: a trim holds each arena's lock in turn, and
    // requests of a smaller share turn over too often to trim for each.
    const std::uint64_t large = maxMemory / 2 + 1;
    if (before < large && after >= large) {
        HeapGiveBack::askTrimInProcess();
    }
}

void ImageCache::addWorkingLocked(std::uint64_t bytes)
{
    workingMemory += bytes;
    peakWorkingMemory = std::max(peakWorkingMemory, workingMemory);
}

bool ImageCache::firstMayGoLocked(std::uint64_t bytes, bool forCopy)
{
    if (forCopy) {
        // The copies held busy belong to requests at work, which never wait
        // for room on their threads: they come back. Where fewer than the
        // floor are held, waiting would idle the cores instead.
        const auto need = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
        return busyCopies < copyRoomFloor || makeRoom(nullptr, need, true) >= need;
    }
    // A request that needs little (a tile's reply) never waits: request
    // threads bound how many such hold room at once, and the waits would
    // cost more than they save.
    if (bytes <= maxMemory / kSmallWorkShare) {
        return true;
    }
    // Heavy requests never take every request thread.
    if (!heavyMayGoLocked(nullptr, bytes)) {
        return false;
    }
    const std::int64_t need = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
    if (makeRoom(nullptr, need, true) >= need) {
        return true;
    }
    // Where no request holding room runs, nothing will give room back: the
    // first goes whatever it needs, idle copies making what room they can.
    if (holdersInLine == 0 && noneGivesRoomBackLocked()) {
        makeRoom(nullptr, need);
        return true;
    }
    return false;
}

NVStatus ImageCache::waitForRoom(std::unique_lock<std::mutex>& lock, std::uint64_t bytes, bool holding, bool large,
                                 NVIInterruptDelegate* interrupt)
{
    const std::int64_t need = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
    std::optional<LinePlace> place;
    for (;;) {
        if (bytes <= maxMemory / kSmallWorkShare) {
            break;
        }
        const bool first = place ? place->atFront() : (holding ? holdersInLine == 0 : waitingRequests.empty());
        // A request in flight that asks for more (its source strips, a
        // whole read) goes wherever it stands in the line once its need
        // fits: it gives back what it holds only once it has that, and
        // would otherwise wait behind a larger need that waits for it.
        if ((first || holding) && makeRoom(nullptr, need, true) >= need) {
            break;
        }
        // Where every request holding room worth waiting for waits for
        // more (or none holds any), nothing will give room back: one goes
        // whatever it needs, idle copies making what room they can for it.
        if (place && noneGivesRoomBackLocked() && place->goesFirstWhenAllWait()) {
            makeRoom(nullptr, need);
            break;
        }
        // Once waits have ended (the server stops), a request in flight
        // still takes room that is there, but waits for none.
        if (waitsEnded != NV_SUCCESS) {
            return waitsEnded;
        }
        if (!place) {
            place.emplace(*this, lock, holding, large, bytes);
            continue;
        }
        const std::uint64_t seen = roomChanges;
        if (interrupt) {
            lock.unlock();
            const NVStatus status = interrupt->checkInterrupt();
            lock.lock();
            if (status != NV_SUCCESS) {
                return status;
            }
            // A signal given while the lock was free is in roomChanges: the
            // wait below returns at once for it.
        }
        roomFreed.wait_for(lock, waitSlice, [&] { return roomChanges != seen || waitsEnded != NV_SUCCESS; });
    }
    return NV_SUCCESS;
}

void ImageCache::bookFirstRoomLocked(WorkingMemory& room, std::uint64_t bytes, bool scheduled, bool forCopy)
{
    bookedLargeLocked(0, bytes);
    addWorkingLocked(bytes);
    ++workingRequests;
    room.cache = this;
    room.bytes = bytes;
    room.used = bytes;
    room.scheduled = scheduled;
    room.running = scheduled && !forCopy;
    room.wholeNeed = 0;
    recountLocked(room);
}

void ImageCache::recountLocked(WorkingMemory& room)
{
    const bool now = room.cache && room.bytes > maxMemory / kSmallWorkShare;
    if (now != room.large) {
        largeHolders += now ? 1 : -1;
        room.large = now;
    }
    const bool heavy = now && room.scheduled && room.running;
    if (heavy != room.heavy) {
        heavyAtWork += heavy ? 1 : -1;
        room.heavy = heavy;
    }
}

ImageCache::WorkingMemory ImageCache::reserveWorkingMemory(std::uint64_t bytes, NVIInterruptDelegate* interrupt)
{
    WorkingMemory reserved;
    ReleaseList released;
    NVStatus status = NV_SUCCESS;
    {
        std::unique_lock lock(mutex);
        status = waitForRoom(lock, bytes, false, false, interrupt);
        if (status == NV_SUCCESS) {
            bookFirstRoomLocked(reserved, bytes, false);
        }
        std::swap(released, givenUp);
    }
    releaseAll(released);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("stopped while waiting for memory");
    }
    return reserved;
}

bool ImageCache::reserveOrWait(std::uint64_t bytes, const std::shared_ptr<RoomWait>& wait, WorkingMemory& room,
                               bool deferred, bool forCopy)
{
    ReleaseList released;
    bool booked = false;
    NVStatus ended = NV_SUCCESS;
    {
        const std::lock_guard lock(mutex);
        // Behind others in line, it waits its turn. Once waits have ended
        // it still takes room that is there, but waits for none.
        booked = (waitingRequests.empty() || bytes <= maxMemory / kSmallWorkShare) &&
                 firstMayGoLocked(bytes, forCopy);
        ended = booked ? NV_SUCCESS : waitsEnded;
        if (ended == NV_SUCCESS) {
            if (booked) {
                room = WorkingMemory();
                bookFirstRoomLocked(room, bytes, true, forCopy);
            } else {
                wait->waiting = true;
                wait->status = NV_SUCCESS;
                // A request set aside again keeps the place it came in.
                if (!wait->ticketed) {
                    wait->ticket = nextTicket++;
                    wait->ticketed = true;
                }
                if (deferred && !wait->deferred) {
                    wait->deferred = true;
                    wait->deferredBehind = nextTicket;
                }
                insertWaiterLocked(
                    {wait->ticket, bytes, wait.get(), wait->deferred, wait->deferredBehind, forCopy});
                // The line may be all that kept it from going.
                admitWaitsLocked();
            }
        }
        std::swap(released, givenUp);
    }
    releaseAll(released);
    if (ended != NV_SUCCESS) {
        throw NV_ERROR(ended).appendf("stopped while waiting for memory");
    }
    return booked;
}

void ImageCache::admitWaitsLocked()
{
    // Only the front goes, in the order requests came; a thread waiting at
    // the front is woken by the signal and goes itself.
    while (!waitingRequests.empty() && waitingRequests.front().wait) {
        const Waiter front = waitingRequests.front();
        if (waitsEnded == NV_SUCCESS && !firstMayGoLocked(front.bytes, front.forCopy)) {
            break;
        }
        waitingRequests.pop_front();
        RoomWait& wait = *front.wait;
        wait.waiting = false;
        if (waitsEnded == NV_SUCCESS) {
            bookFirstRoomLocked(wait.room, front.bytes, true, front.forCopy);
        } else {
            wait.status = waitsEnded;
        }
        wait.wake();
    }
}

bool ImageCache::cancelWait(const std::shared_ptr<RoomWait>& wait, NVStatus status)
{
    ReleaseList released;
    std::unique_lock lock(mutex);
    if (!wait->waiting) {
        return false;
    }
    const auto found = std::find_if(waitingRequests.begin(), waitingRequests.end(),
                                    [&wait](const Waiter& waiter) { return waiter.wait == wait.get(); });
    if (found != waitingRequests.end()) {
        waitingRequests.erase(found);
    }
    wait->waiting = false;
    wait->status = status;
    wait->wake();
    // The next in line may go now.
    signalRoomLocked();
    std::swap(released, givenUp);
    lock.unlock();
    releaseAll(released);
    return true;
}

bool ImageCache::deferWait(const std::shared_ptr<RoomWait>& wait)
{
    ReleaseList released;
    {
        const std::lock_guard lock(mutex);
        if (!wait->waiting) {
            return false;
        }
        const auto found = std::find_if(waitingRequests.begin(), waitingRequests.end(),
                                        [&wait](const Waiter& waiter) { return waiter.wait == wait.get(); });
        if (found != waitingRequests.end() && !found->deferred) {
            // Behind those here now and those that came before; ahead of
            // every later one, so that it is never put off for ever.
            if (!wait->deferred) {
                wait->deferred = true;
                wait->deferredBehind = nextTicket;
            }
            Waiter moved = *found;
            moved.deferred = true;
            moved.behind = wait->deferredBehind;
            waitingRequests.erase(found);
            insertWaiterLocked(moved);
            // The one behind it may be at the front now.
            signalRoomLocked();
        }
        std::swap(released, givenUp);
    }
    releaseAll(released);
    return true;
}

bool ImageCache::goesBefore(const Waiter& a, const Waiter& b)
{
    // A request put off stands just ahead of the first ticket given after
    // it was put off; the others by their tickets, the order they came.
    const std::uint64_t aPlace = a.deferred ? a.behind : a.ticket;
    const std::uint64_t bPlace = b.deferred ? b.behind : b.ticket;
    if (aPlace != bPlace) {
        return aPlace < bPlace;
    }
    if (a.deferred != b.deferred) {
        return a.deferred;
    }
    return a.ticket < b.ticket;
}

void ImageCache::insertWaiterLocked(const Waiter& waiter)
{
    // Behind the requests that hold room and ask for more; then in the
    // order of goesBefore.
    const auto place =
        std::find_if(waitingRequests.begin() + static_cast<std::ptrdiff_t>(holdersInLine), waitingRequests.end(),
                     [&waiter](const Waiter& other) { return goesBefore(waiter, other); });
    waitingRequests.insert(place, waiter);
}

bool ImageCache::othersWaitAhead(std::uint64_t bytes, const std::shared_ptr<RoomWait>& wait) const
{
    const std::lock_guard lock(mutex);
    if (bytes <= maxMemory / kSmallWorkShare || waitingRequests.empty()) {
        return false;
    }
    if (wait && wait->deferred) {
        // Only those that stand ahead of it: a request put off does not
        // give way to every later one.
        const Waiter self{wait->ticket, 0, nullptr, true, wait->deferredBehind};
        return goesBefore(waitingRequests.front(), self);
    }
    return std::any_of(waitingRequests.begin(), waitingRequests.end(),
                       [](const Waiter& waiter) { return !waiter.deferred; });
}

bool ImageCache::admitFirstWhileStopping()
{
    ReleaseList released;
    bool went = false;
    {
        const std::lock_guard lock(mutex);
        if (heavyAtWork == 0 && holdersInLine == 0 && !waitingRequests.empty() && waitingRequests.front().wait) {
            const Waiter front = waitingRequests.front();
            waitingRequests.pop_front();
            makeRoom(nullptr, static_cast<std::int64_t>(std::min<std::uint64_t>(front.bytes, INT64_MAX)));
            RoomWait& wait = *front.wait;
            wait.waiting = false;
            bookFirstRoomLocked(wait.room, front.bytes, true, front.forCopy);
            wait.status = NV_SUCCESS;
            wait.wake();
            went = true;
        }
        std::swap(released, givenUp);
    }
    releaseAll(released);
    return went;
}

void ImageCache::setHeavyLimit(std::int32_t limit)
{
    const std::lock_guard lock(mutex);
    heavyLimit = std::max(limit, 1);
    signalRoomLocked();
}

std::int32_t ImageCache::getNumHeavyAtWork() const
{
    return heavyAtWork.load(std::memory_order_relaxed);
}

std::uint64_t ImageCache::takePeakWorkingMemory()
{
    const std::lock_guard lock(mutex);
    return std::exchange(peakWorkingMemory, workingMemory);
}

void ImageCache::setWaitsEnded(NVStatus status)
{
    const std::lock_guard lock(mutex);
    waitsEnded = status;
    // Threads waiting see the status as they wake; those without one are
    // woken with it here.
    for (auto waiter = waitingRequests.begin(); waiter != waitingRequests.end();) {
        if (RoomWait* wait = waiter->wait) {
            waiter = waitingRequests.erase(waiter);
            wait->waiting = false;
            wait->status = status;
            wait->wake();
        } else {
            ++waiter;
        }
    }
    ++roomChanges;
    roomFreed.notify_all();
}

void ImageCache::pollWaits()
{
    ReleaseList released;
    {
        const std::lock_guard lock(mutex);
        admitWaitsLocked();
        std::swap(released, givenUp);
    }
    releaseAll(released);
}

void ImageCache::releaseWorkingMemory(WorkingMemory& room, std::uint64_t bytes, bool done)
{
    ReleaseList released;
    std::unique_lock lock(mutex);
    releaseWorkingLocked(room, bytes, done);
    std::swap(released, givenUp);
    lock.unlock();
    releaseAll(released);
}

void ImageCache::releaseWorkingLocked(WorkingMemory& room, std::uint64_t bytes, bool done)
{
    bytes = std::min(bytes, room.bytes);
    room.bytes -= bytes;
    room.used = std::min(room.used, room.bytes);
    workingMemory -= std::min(bytes, workingMemory);
    if (done) {
        --workingRequests;
        room.cache = nullptr;
        room.bytes = 0;
        room.used = 0;
        room.running = false;
    }
    recountLocked(room);
    // Copies evicted for a request that goes now are released by the
    // caller.
    signalRoomLocked();
}

void ImageCache::signalRoomLocked()
{
    admitWaitsLocked();
    if (!waitingRequests.empty()) {
        ++roomChanges;
        roomFreed.notify_all();
    }
}

void ImageCache::setCopyRoomFloor(std::int32_t copies)
{
    const std::lock_guard lock(mutex);
    copyRoomFloor = std::max(copies, 1);
}

std::int32_t ImageCache::getNumBusyCopies() const
{
    const std::lock_guard lock(mutex);
    return busyCopies;
}

void ImageCache::setWaitSlice(std::chrono::milliseconds slice)
{
    const std::lock_guard lock(mutex);
    waitSlice = std::max(slice, std::chrono::milliseconds(1));
}

std::int32_t ImageCache::getNumWaiting() const
{
    const std::lock_guard lock(mutex);
    return static_cast<std::int32_t>(waitingRequests.size());
}

std::uint64_t ImageCache::getWorkingMemory() const
{
    const std::lock_guard lock(mutex);
    return workingMemory;
}

std::int32_t ImageCache::getNumImageReaders(const std::string& path) const
{
    const std::lock_guard lock(mutex);
    const auto found = images.find(path);
    if (found == images.end()) {
        return -1;
    }
    std::int32_t count = 0;
    for (const CachedImageReader* reader = found->second->firstReader; reader; reader = reader->nextInImage) {
        ++count;
    }
    return count;
}

} // namespace Norvane
