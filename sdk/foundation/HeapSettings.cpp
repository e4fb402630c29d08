#include "foundation/HeapSettings.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#include <unistd.h>
#endif

namespace Norvane {

bool tunablesName(const char* tunables, const char* tunable)
{
    if (tunables == nullptr) {
        return false;
    }
    const std::string_view wanted(tunable);
    std::string_view rest(tunables);
    while (!rest.empty()) {
        const std::size_t end = rest.find(':');
        const std::string_view item = rest.substr(0, end);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == wanted) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool environmentSetsHeap(const char* variable, const char* tunable)
{
    return std::getenv(variable) != nullptr || tunablesName(std::getenv("GLIBC_TUNABLES"), tunable);
}

namespace {

// The trim threshold while the process lies above its line. A thread's
// arena keeps its free top out of a trim's reach, and with many request
// threads on large replies the tops came to tens of MiB above "maxmemory"
// while everything else was given back. At 4 MiB the tops that stayed
// (just under that much in each arena) still came to more than the margin
// above the line with 64 request threads. Not lower: each free that gives a
// top back unmaps pages the next requests fault in again, so each one
// returns at least this much (256 KiB gave back no more at that load).
constexpr int kTrimTopsFrom = 1 << 20;

// The worker set the trim threshold itself (the environment did not): only
// then may the give-back move it. Decided once at start, so the give-back's
// thread reads no environment while others may change it.
std::atomic<bool> trimThresholdOurs{false};

} // namespace

void applyWorkerHeapSettings()
{
#ifdef __GLIBC__
    // Requests' strips and replies are megabytes each, freed on many
    // threads. The heap's own mapping threshold rises to the largest block
    // freed, after which such blocks come from the threads' arenas, which
    // keep them from the system: the process would stay far above
    // "maxmemory" once many requests had run. Blocks from this size on are
    // mapped and given back as they are freed. Not lower: each mapping is
    // two system calls, and each unmapping interrupts every core that ran
    // the process; what smaller blocks leave in the arenas is the
    // give-back's.
    if (!environmentSetsHeap("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }
    // Fixing the mapping threshold also fixes the trim threshold, at which a
    // free gives the top of its arena back to the system, at its 128 KiB
    // default: every free of a request would then unmap pages which the next
    // request faults in again. Frees keep them below the line; the give-back
    // returns what the process holds above it, from a thread of its own, and
    // has frees give back their arenas' tops while it lies there.
    if (!environmentSetsHeap("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
        ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
        trimThresholdOurs.store(true);
    }
    // The heap gives each thread its own arena, up to eight per core; with
    // many request threads what each arena keeps free between requests adds
    // up. One arena per core: fewer serialise the request threads on the
    // arenas' locks (with two, 64 clients over 64 images at 128 MiB spent
    // twice the share of their time in the heap, its lock waits and the
    // kernel). What an arena keeps free at its top stays with it until the
    // arena needs it again, or until a free gives it back above the line:
    // the give-back's trims reach the free blocks of every arena but the top
    // of the main one only.
    if (!environmentSetsHeap("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) {
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 1L, 1024L)));
    }
#endif
}

void trimHeapTopsOnFree(bool on)
{
#ifdef __GLIBC__
    if (trimThresholdOurs.load()) {
        ::mallopt(M_TRIM_THRESHOLD, on ? kTrimTopsFrom : INT_MAX);
    }
#else
    (void)on;
#endif
}

} // namespace Norvane
