// The database password: key material text, cipher setting and how the key is
// derived from the text.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace orb {

// How a file's key is derived from its password. Ripemd: one unsalted digest
// of the text (every file made before the setting existed). Argon2id: a
// memory-hard hash with a random 16-byte salt per file.
enum class TORBKdf : uint8_t { Ripemd = 0, Argon2id = 1 };

// "RIPEMD" / "Argon2id".
const char* KdfName(TORBKdf kdf);

struct TORBKdfSetting {
  TORBKdf Kdf = TORBKdf::Ripemd;
  uint32_t MemoryKiB = 64 * 1024;  // Argon2id only
  uint32_t Passes = 3;             // Argon2id only

  bool operator==(const TORBKdfSetting&) const = default;
};

// Bounds a stored or requested Argon2id setting must keep: memory 8 KiB (the
// smallest the hash allows) to 4 GiB, passes 1 to 64.
constexpr uint32_t kKdfMinMemoryKiB = 8;
constexpr uint32_t kKdfMaxMemoryKiB = 4u * 1024 * 1024;
constexpr uint32_t kKdfMaxPasses = 64;

struct TORBPassword {
  TORBPassword() = default;
  TORBPassword(std::string password, uint8_t cipherId = 0, TORBKdfSetting kdf = {})
      : Password(std::move(password)), CipherID(cipherId), Kdf(kdf) {}

  std::string Password;  // bytes are the key material; empty = not encrypted
  uint8_t CipherID = 0;  // 0..7
  // Used when a file is created; an opened file's own setting replaces it.
  TORBKdfSetting Kdf;

  bool operator==(const TORBPassword&) const = default;
};

}  // namespace orb
