// The key of an encrypted file: derived once per open from the password and
// the file's derivation setting, kept in guarded memory until close.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "orb/ORBPassword.h"
#include "orb/ORBUtils.h"

namespace orb {

constexpr size_t kKdfSaltSize = 16;

// Refuses a setting no file may carry: an unknown derivation id ("not known to
// this build", 31032) or Argon2id parameters out of bounds (31033). Checked
// before anything is allocated for the derivation.
void CheckKdfSetting(uint8_t kdfId, uint32_t memoryKiB, uint32_t passes);

class TORBDerivedKey {
 public:
  // Derives the key bytes. For RIPEMD both digests of the text (the salt is
  // not used); for Argon2id 32 bytes, of which a cipher keyed by a 16-byte
  // digest takes the first 16. Raises on an invalid setting or when the
  // derivation fails (out of memory: 31034).
  TORBDerivedKey(std::string_view password, const TORBKdfSetting& setting, const uint8_t salt[kKdfSaltSize]);
  ~TORBDerivedKey();
  TORBDerivedKey(const TORBDerivedKey&) = delete;
  TORBDerivedKey& operator=(const TORBDerivedKey&) = delete;

  // The bytes that take the key hash's digest's place for a cipher whose
  // table row names a digest of `digestLen` bytes (16 or 32).
  const uint8_t* Digest(size_t digestLen) const;

  // Keys derived in this process so far (a test sees that sessions share one).
  static uint64_t DerivedCount();
  // Their time in all (a benchmark splits start-up by it).
  static uint64_t DerivedNanoseconds();

 private:
  uint8_t* bytes_ = nullptr;  // guarded allocation, read-only once filled
  TORBKdf kdf_;
};

// A keyed hash of a password under a key drawn once per process: two texts
// can be compared without keeping either.
using TORBPasswordTag = std::array<uint8_t, 32>;
TORBPasswordTag PasswordTag(std::string_view password);


}  // namespace orb
