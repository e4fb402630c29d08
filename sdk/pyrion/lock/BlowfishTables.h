#pragma once
#include <cstdint>

namespace Norvane {

// 18 P words, then 4 x 256 S-box words.
constexpr int kBlowfishTableWords = 18 + 4 * 256;
extern const std::uint32_t kBlowfishInitialTables[kBlowfishTableWords];

} // namespace Norvane
