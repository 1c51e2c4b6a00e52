// TSecret: a password held in locked, guarded memory that is wiped when it
// is dropped, and the wiping of ordinary strings a password passed through.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace passvlt {

class TSecret {
 public:
  TSecret() = default;
  TSecret(std::string_view text);  // NOLINT: a drop-in where strings carried passwords
  TSecret(const std::string& text) : TSecret(std::string_view(text)) {}
  TSecret(const char* text) : TSecret(std::string_view(text ? text : "")) {}
  TSecret(const TSecret& other) : TSecret(other.View()) {}
  TSecret(TSecret&& other) noexcept;
  TSecret& operator=(const TSecret& other);
  TSecret& operator=(TSecret&& other) noexcept;
  // These reuse the buffer when the text fits.
  TSecret& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  TSecret& operator=(const std::string& text) { return *this = std::string_view(text); }
  TSecret& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
  ~TSecret();

  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  // NUL-terminated.
  const char* CStr() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A plain copy for an interface that takes strings (the engine's password
  // settings, field values); the caller's copy is its own to wipe.
  std::string Str() const { return std::string(View()); }
  operator std::string() const { return Str(); }  // NOLINT: see Str
  // Without leading and trailing blanks.
  TSecret Trimmed() const;
  // Zeroes the bytes and empties the secret; the buffer stays allocated.
  void Clear();
  // The raw buffer (for tests that check the wipe).
  const char* Buffer() const { return data_; }
  size_t Capacity() const { return capacity_; }

  // Constant-time comparisons of the bytes.
  friend bool operator==(const TSecret& a, const TSecret& b);
  friend bool operator==(const TSecret& a, std::string_view b);
  friend bool operator==(const TSecret& a, const char* b) { return a == std::string_view(b ? b : ""); }
  friend bool operator!=(const TSecret& a, const TSecret& b) { return !(a == b); }

 private:
  void Assign(std::string_view text);
  void Release();
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Zeroes a string's whole buffer (not only its length) and empties it.
void WipeString(std::string& s);

// A keyed hash of a secret (32 bytes): equal secrets give equal digests in
// one process, and nothing of the password can be read back from it.
std::string SecretDigest(std::string_view text);

// Keeps a crash from leaving a core file with passwords in it.
void ForbidCoreDumps();

}  // namespace passvlt
