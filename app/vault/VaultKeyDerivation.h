// The key derivation of new vault files: Argon2id with 64 MiB and passes
// calibrated once, at creation, to about half a second on this machine.
#pragma once
#include <string>

#include "orb/ORBPassword.h"

namespace passvlt {

inline constexpr uint32_t kVaultKdfMemoryKiB = 64 * 1024;
inline constexpr uint32_t kVaultKdfMinPasses = 2;
inline constexpr double kVaultKdfTargetSeconds = 0.5;

// Argon2id, 64 MiB, passes 0 (= calibrate when a file is made). The
// environment variables PASSVLT_KDF_MEMORY_KIB and PASSVLT_KDF_PASSES replace
// the memory and the passes (tests make vaults with small parameters so).
orb::TORBKdfSetting VaultDefaultKdf();

// The setting with its passes measured when they are 0: the fewest (at least
// 2, at most 64) for which one derivation takes about half a second.
orb::TORBKdfSetting CalibratedKdf(orb::TORBKdfSetting setting);

// "RIPEMD" or "Argon2id (64 MiB, 4 passes)".
std::string DescribeKdf(const orb::TORBKdfSetting& setting);

}  // namespace passvlt
