#include "foundation/HeapSettings.h"

#include <algorithm>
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

void applyWorkerHeapSettings()
{
#ifdef __GLIBC__
    // Requests' strips and replies are megabytes each, freed on many
    // threads. The heap's own mapping threshold rises to the largest block
    // freed, after which such blocks come from the threads' arenas, which
    // keep them from the system: the process would stay far above
    // "maxmemory" once many requests had run. Blocks from this size on are
    // mapped and given back as they are freed. Below 1 MiB too: the blocks
    // of a request's work that are freed last (its replies' streams as they
    // grow, the strips of a TIFF scene) end in the free top of their arena,
    // and the give-back reaches that top only in the first arena (glibc's
    // malloc_trim gives back the free blocks of every arena but the top of
    // the first alone). With 2,000 16 MiB scenes set aside at the default
    // "maxmemory" the second arena grew to 28 MiB instead of 44 and the
    // peak was 8 MiB lower than with 1 MiB here, for the same CPU per
    // request on one busy image.
    if (!environmentSetsHeap("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
        ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    }
    // Fixing the mapping threshold also fixes the trim threshold, at which a
    // free gives the top of its arena back to the system, at its 128 KiB
    // default: every free of a request then unmaps pages (interrupting every
    // core that ran the process) which the next request faults in again.
    // Freed memory goes back by amount, on the give-back thread, instead.
    if (!environmentSetsHeap("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
        ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
    // The heap gives each thread its own arena, up to eight per core. The
    // free memory at the end of an arena other than the first goes back to
    // the system only once a whole 64 MiB heap of it is free: frees do not
    // trim it (above), and glibc's malloc_trim, the give-back, does not
    // reach it. What every arena keeps there adds up outside "maxmemory":
    // with an arena per core 60 refused reads at 64 MiB kept up to 46 MiB
    // above it, with two 29 MiB, for the same CPU per request on one busy
    // image (one arena cost 5 % more CPU at 64 clients, all threads behind
    // one lock).
    if (!environmentSetsHeap("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) {
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 1L, 2L)));
    }
#endif
}

} // namespace Norvane
