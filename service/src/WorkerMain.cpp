#include <sys/prctl.h>

#ifdef __GLIBC__
#include <malloc.h>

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
#endif
    return Norvane::workerMain(argc, argv);
}
