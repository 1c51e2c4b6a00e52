// Secrets in libsodium's guarded memory (locked pages, guard pages, zeroed
// on release) and the wiping helpers.
#include "VaultSecret.h"

#include <sodium.h>
#include <sys/resource.h>

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace passvlt {

namespace {

void InitSodium() {
  static std::once_flag once;
  // sodium_init runs once per process; if it throws, std::call_once leaves the flag unset, so a
  // later call tries again.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("The secure memory library could not start.");
  });
}

}  // namespace

TSecret::TSecret(std::string_view text) { Assign(text); }

// The buffer is taken over, and the source is left empty with nothing allocated.
TSecret::TSecret(TSecret&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

TSecret& TSecret::operator=(const TSecret& other) {
  if (this != &other) Assign(other.View());
  return *this;
}

TSecret& TSecret::operator=(TSecret&& other) noexcept {
  if (this != &other) {
    // Release zeroes and frees this secret's own buffer before it takes the other one.
    Release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

TSecret::~TSecret() { Release(); }

void TSecret::Assign(std::string_view text) {
  // Empty text keeps the allocated buffer and only zeroes it.
  if (text.empty()) {
    Clear();
    return;
  }
  // Capacity counts the terminating NUL: 8 bytes of text need 9, so a buffer of capacity 9 is
  // reused.
  if (text.size() + 1 > capacity_) {
    InitSodium();
    // The source may live inside the buffer being replaced: copy first.
    auto* fresh = static_cast<char*>(sodium_malloc(text.size() + 1));
    if (!fresh) throw std::bad_alloc();
    std::memcpy(fresh, text.data(), text.size());
    fresh[text.size()] = '\0';
    Release();
    data_ = fresh;
    capacity_ = text.size() + 1;
  } else {
    // memmove allows the text to overlap the buffer. Zeroing from the new size to the capacity
    // writes the NUL and erases older, longer contents; for example, with capacity 12, assigning
    // "abc" zeroes bytes 3 through 11.
    std::memmove(data_, text.data(), text.size());
    sodium_memzero(data_ + text.size(), capacity_ - text.size());
  }
  size_ = text.size();
}

TSecret TSecret::Trimmed() const {
  const std::string_view v = View();
  const size_t a = v.find_first_not_of(" \t");
  // A secret of only spaces and tabs trims to an empty one.
  if (a == std::string_view::npos) return {};
  return TSecret(v.substr(a, v.find_last_not_of(" \t") - a + 1));
}

void TSecret::Clear() {
  // The whole capacity is zeroed, not only the current size.
  if (data_) sodium_memzero(data_, capacity_);
  size_ = 0;
}

void TSecret::Release() {
  if (data_) sodium_free(data_);  // zeroes before it unmaps
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool operator==(const TSecret& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The lengths are compared openly; only the bytes are compared in constant time. Two empty
  // values match without touching data_, which may be null.
  return a.size() == 0 || sodium_memcmp(a.data_, b.data(), b.size()) == 0;
}

bool operator==(const TSecret& a, const TSecret& b) { return a == b.View(); }

void WipeString(std::string& s) {
  // Up to the capacity: earlier, longer contents may still sit past the size.
  if (s.capacity()) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

std::string SecretDigest(std::string_view text) {
  InitSodium();
  static unsigned char key[crypto_generichash_KEYBYTES];
  static std::once_flag once;
  // The key is random and made once per process, so digests match only within one run.
  std::call_once(once, [] { randombytes_buf(key, sizeof key); });
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), key, sizeof key);
  return out;
}

void ForbidCoreDumps() {
  // Soft and hard limits are both 0, so an unprivileged process cannot raise the limit again.
  const rlimit none{0, 0};
  // (Not PR_SET_DUMPABLE: the leak checker of the sanitizer builds needs it.)
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace passvlt
