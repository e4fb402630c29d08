#include <sys/prctl.h>

#ifdef __GLIBC__
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#endif

#include "ParentChannel.h"

int main(int argc, char** argv)
{
    // Started by imbrix-worker, whose process this is: the process keeps that
    // name (what ps, top and pkill -x show) rather than this file's.
    ::prctl(PR_SET_NAME, Norvane::kProgramName);
#ifdef __GLIBC__
    // Requests' strips and replies are megabytes each, freed on many
    // threads. The heap's own threshold rises to the largest block freed,
    // after which such blocks come from the threads' arenas, which keep them
    // from the system: the process would stay far above "maxmemory" once
    // many requests had run. Blocks from this size on are mapped and given
    // back as they are freed. A threshold set in the environment stands.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) {
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    }
    // The heap gives each thread its own arena up to eight per core; with
    // many request threads, what each arena keeps free between requests
    // adds up outside "maxmemory" (64 threads held some 30 MiB more than 8
    // arenas do, for no less CPU). One arena per core. A count set in the
    // environment stands.
    if (!std::getenv("MALLOC_ARENA_MAX")) {
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        ::mallopt(M_ARENA_MAX, static_cast<int>(cores > 0 ? std::min(cores, 1024L) : 8));
    }
#endif
    return Norvane::workerMain(argc, argv);
}
