#pragma once
// Texts of the codec's refusals of code-streams that use a coding system it
// does not implement, so that a caller can tell such a refusal from damage.

// A High-Throughput (ISO/IEC 15444-15) code-stream, recognised by its CAP
// marker segment.
extern const char orr_high_throughput_refusal[];
