#pragma once

namespace Norvane {

// The C library heap's settings for the worker, set at its start before any
// other thread runs. Each is left to the environment where it sets it, by
// its variable (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_,
// MALLOC_ARENA_MAX) or by GLIBC_TUNABLES (glibc.malloc.mmap_threshold,
// glibc.malloc.trim_threshold, glibc.malloc.arena_max):
// - blocks from 1 MiB on (strips, replies) are mapped on their own and go
//   back to the system as they are freed;
// - a free does not trim the heap on its own: smaller blocks freed stay
//   with the heap until the give-back (HeapGiveBack) finds the process above
//   its line, so no request unmaps pages on its path below it;
// - one arena per core.
void applyWorkerHeapSettings();

// Has a free give back the top of its arena once 1 MiB or more lies free
// there (on: the process is above its line), or keep it for the next
// request (off, the worker's setting). Nothing unless
// applyWorkerHeapSettings set the trim threshold (not where the environment
// sets it).
void trimHeapTopsOnFree(bool on);

// Whether the environment sets a heap setting, by `variable` or by the
// `tunable` named in GLIBC_TUNABLES.
bool environmentSetsHeap(const char* variable, const char* tunable);

// Whether the GLIBC_TUNABLES text `tunables` ("name=value:name=value")
// names `tunable`.
bool tunablesName(const char* tunables, const char* tunable);

} // namespace Norvane
