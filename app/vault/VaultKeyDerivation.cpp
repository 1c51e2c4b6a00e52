// Calibration and defaults of the vault files' key derivation.
#include "VaultKeyDerivation.h"

#include <sodium.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace passvlt {

namespace {

// A positive number from the environment, or 0 when unset or not one.
uint32_t EnvNumber(const char* name, uint32_t max) {
  const char* text = std::getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  // A value with trailing characters such as "64k", a zero, or one above max yields 0, which
  // callers treat as unset.
  return *end || v == 0 || v > max ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

orb::TORBKdfSetting VaultDefaultKdf() {
  orb::TORBKdfSetting s;
  s.Kdf = orb::TORBKdf::Argon2id;
  s.MemoryKiB = kVaultKdfMemoryKiB;
  // Zero passes marks the count as not chosen, and CalibratedKdf then measures one.
  s.Passes = 0;
  if (const uint32_t m = EnvNumber("PASSVLT_KDF_MEMORY_KIB", orb::kKdfMaxMemoryKiB))
    s.MemoryKiB = std::max(m, orb::kKdfMinMemoryKiB);
  if (const uint32_t p = EnvNumber("PASSVLT_KDF_PASSES", orb::kKdfMaxPasses)) s.Passes = p;
  return s;
}

orb::TORBKdfSetting CalibratedKdf(orb::TORBKdfSetting setting) {
  // Settings that are not Argon2id, or that already carry a pass count, come back unchanged.
  if (setting.Kdf != orb::TORBKdf::Argon2id || setting.Passes != 0) return setting;
  if (sodium_init() < 0) throw std::runtime_error("Cannot initialise the key derivation library");
  unsigned char out[32], salt[crypto_pwhash_SALTBYTES] = {};
  const char probe[] = "calibration";
  const auto start = std::chrono::steady_clock::now();
  // One run at the minimum passes and the chosen memory is timed. A failure here is reported as a
  // memory shortage.
  if (crypto_pwhash(out, sizeof out, probe, sizeof probe - 1, salt, kVaultKdfMinPasses,
                    static_cast<size_t>(setting.MemoryKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("Not enough memory for the key derivation (" +
                             std::to_string(setting.MemoryKiB / 1024) + " MiB)");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sodium_memzero(out, sizeof out);
  // The time grows with the passes; the memory fill is part of every pass.
  const double perPass = std::max(seconds / kVaultKdfMinPasses, 1e-6);
  // With 0.25 s per pass and a target of 1 s this gives 4, which is then clamped between
  // kVaultKdfMinPasses and orb::kKdfMaxPasses.
  const double passes = std::round(kVaultKdfTargetSeconds / perPass);
  setting.Passes = static_cast<uint32_t>(
      std::clamp(passes, static_cast<double>(kVaultKdfMinPasses), static_cast<double>(orb::kKdfMaxPasses)));
  return setting;
}

std::string DescribeKdf(const orb::TORBKdfSetting& setting) {
  if (setting.Kdf != orb::TORBKdf::Argon2id) return orb::KdfName(setting.Kdf);
  const uint32_t kib = setting.MemoryKiB;
  // For example, 65536 KiB prints as "64 MiB", while 1000 KiB prints as "1000 KiB".
  const std::string memory = kib % 1024 == 0 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
  return "Argon2id (" + memory + ", " + std::to_string(setting.Passes) + (setting.Passes == 1 ? " pass)" : " passes)");
}

}  // namespace passvlt
