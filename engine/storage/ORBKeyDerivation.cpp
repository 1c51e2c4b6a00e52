// Key derivation of encrypted files: the unsalted digests of the original
// format and the salted, memory-hard Argon2id.
#include "storage/ORBKeyDerivation.h"

#include <cryptopp/ripemd.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "orb/ORBExcept.h"
#include "storage/ORBMemory.h"

namespace orb {

namespace {

// RIPEMD layout: the 16 bytes of RIPEMD-128, then the 32 of RIPEMD-256.
constexpr size_t kRipemdBytes = 16 + 32;
constexpr size_t kArgonBytes = 32;

std::atomic<uint64_t> g_derived{0};
std::atomic<uint64_t> g_derivedNs{0};

// sodium_init runs once, on the first call, because the static is initialised only once; a
// negative result is kept and raised again on every later call.
void EnsureSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw EORBException("Cannot initialise the key derivation library", 31034);
}

}  // namespace

const char* KdfName(TORBKdf kdf) {
  switch (kdf) {
    case TORBKdf::Ripemd: return "RIPEMD";
    case TORBKdf::Argon2id: return "Argon2id";
  }
  return "unknown";
}

// Ripemd takes no parameters, so its memory and passes go unchecked; any id other than the two
// known ones is refused. For example, Argon2id with 0 passes raises 31033.
void CheckKdfSetting(uint8_t kdfId, uint32_t memoryKiB, uint32_t passes) {
  if (kdfId == static_cast<uint8_t>(TORBKdf::Ripemd)) return;
  if (kdfId != static_cast<uint8_t>(TORBKdf::Argon2id))
    throw EORBException::Fmt(31032, "The file's key derivation (id %d) is not known to this build", kdfId);
  if (memoryKiB < kKdfMinMemoryKiB || memoryKiB > kKdfMaxMemoryKiB || passes == 0 || passes > kKdfMaxPasses)
    throw EORBException::Fmt(31033,
                             "Key derivation parameters out of bounds (memory %u KiB, passes %u; allowed %u KiB to "
                             "4 GiB and 1 to %u passes)",
                             memoryKiB, passes, kKdfMinMemoryKiB, kKdfMaxPasses);
}

TORBDerivedKey::TORBDerivedKey(std::string_view password, const TORBKdfSetting& setting,
                               const uint8_t salt[kKdfSaltSize])
    : kdf_(setting.Kdf) {
  // The setting is checked again here, so a key is never derived from out-of-range parameters.
  CheckKdfSetting(static_cast<uint8_t>(setting.Kdf), setting.MemoryKiB, setting.Passes);
  EnsureSodium();
  // A file may ask up to 4 GiB: more than the engine may use is refused
  // rather than tried.
  if (kdf_ == TORBKdf::Argon2id &&
      static_cast<int64_t>(setting.MemoryKiB) * 1024 > TORBMemoryManager::Instance().AvailableMemory())
    throw EORBException::Fmt(31034, "Not enough memory to derive the database key (Argon2id with %u KiB)",
                             setting.MemoryKiB);
  const auto start = std::chrono::steady_clock::now();
  const size_t size = kdf_ == TORBKdf::Ripemd ? kRipemdBytes : kArgonBytes;
  // sodium_malloc gives separate guarded memory; if it returns null, the constructor throws before
  // anything is written.
  bytes_ = static_cast<uint8_t*>(sodium_malloc(size));
  if (!bytes_) throw std::bad_alloc();
  const auto* text = reinterpret_cast<const CryptoPP::byte*>(password.data());
  // Unsalted: the two digests fill the 48 bytes, with RIPEMD-128 at offset 0 and RIPEMD-256 at
  // offset 16.
  if (kdf_ == TORBKdf::Ripemd) {
    CryptoPP::RIPEMD128().CalculateDigest(bytes_, text, password.size());
    CryptoPP::RIPEMD256().CalculateDigest(bytes_ + 16, text, password.size());
  } else if (crypto_pwhash(bytes_, kArgonBytes, password.data(), password.size(), salt, setting.Passes,
                           static_cast<size_t>(setting.MemoryKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // The buffer is freed here because a destructor never runs for a constructor that throws.
    sodium_free(bytes_);
    throw EORBException::Fmt(31034, "Not enough memory to derive the database key (Argon2id with %u KiB)",
                             setting.MemoryKiB);
  }
  // From here the key bytes can only be read; a write to them faults.
  sodium_mprotect_readonly(bytes_);
  // Only successful derivations are counted and timed, and the time includes the allocation.
  ++g_derived;
  g_derivedNs += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t TORBDerivedKey::DerivedCount() { return g_derived.load(); }
uint64_t TORBDerivedKey::DerivedNanoseconds() { return g_derivedNs.load(); }

TORBDerivedKey::~TORBDerivedKey() { sodium_free(bytes_); }

// For Ripemd, a length of 16 selects RIPEMD-128 and any other length selects RIPEMD-256. Argon2id
// ignores the length and returns its 32 bytes.
const uint8_t* TORBDerivedKey::Digest(size_t digestLen) const {
  if (kdf_ == TORBKdf::Ripemd) return digestLen == 16 ? bytes_ : bytes_ + 16;
  return bytes_;
}

// The same password gives the same tag within one process. The key is random per process, so tags
// cannot be compared across runs.
TORBPasswordTag PasswordTag(std::string_view password) {
  EnsureSodium();
  // The lambda runs once, on the first call, after EnsureSodium has prepared the random generator.
  static const auto key = [] {
    std::array<uint8_t, crypto_generichash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  TORBPasswordTag tag;
  crypto_generichash(tag.data(), tag.size(), reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                     key.data(), key.size());
  return tag;
}


}  // namespace orb
