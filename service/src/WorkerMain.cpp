#include <sys/prctl.h>

#include "ParentChannel.h"
#include "foundation/HeapSettings.h"

int main(int argc, char** argv)
{
    // Started by imbrix-worker, whose process this is: the process keeps that
    // name (what ps, top and pkill -x show) rather than this file's.
    ::prctl(PR_SET_NAME, Norvane::kProgramName);
    // Before any other thread: the heap's settings hold for every arena.
    Norvane::applyWorkerHeapSettings();
    return Norvane::workerMain(argc, argv);
}
