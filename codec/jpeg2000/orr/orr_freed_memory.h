#pragma once
#include <cstdint>

// The codec frees a tile's state in many small records (tens of MiB at a
// time for a tile of thousands of components), which the heap keeps from the
// system unless asked. An application that has the heap give such memory
// back hands the codec a function that hears how much was freed; without
// one nothing is done.
using orr_freed_memory_handler = void (*)(std::int64_t bytes);
void orr_set_freed_memory_handler(orr_freed_memory_handler handler);

// Tells the application's handler, if any, that `bytes` were freed.
void ord_note_freed_memory(std::int64_t bytes);
