#pragma once
// The NMPS and NLPS columns of the MQ coder's probability-state table, shared
// by the builders of the decoder's and the encoder's transition tables.
// SWITCH is not stored: it holds exactly for the states other than the
// uniform state 46 whose Qe is 0x5601.

#include <cstdint>

inline constexpr std::uint8_t ord_mq_nmps[47] = {1,  2,  3,  4,  5,  38, 7,  8,  9,  10, 11, 12, 13, 29, 15, 16,
                                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                                 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 45, 46};
inline constexpr std::uint8_t ord_mq_nlps[47] = {1,  6,  9,  12, 29, 33, 6,  14, 14, 14, 17, 18, 20, 21, 14, 14,
                                                 15, 16, 17, 18, 19, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 46};
