// One-time codes: base32 secrets, the otpauth://totp/ key URI a record's
// Description may hold, and the time-based code (HOTP over a time step).
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VaultSecret.h"

namespace passvlt {

// A malformed secret or key URI; the message says what is wrong.
struct EOtpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class TOtpAlgorithm { Sha1, Sha256, Sha512 };

struct TOtpKey {
  TSecret Key;  // the decoded secret bytes
  TOtpAlgorithm Algorithm = TOtpAlgorithm::Sha1;
  int Digits = 6;
  int Period = 30;
};

// Base32 (the standard alphabet). Lower case is accepted; blanks (space,
// tab) are ignored, as secrets are often shown in groups; '=' padding is
// optional but, when present, must be complete and only at the end. Bits
// left over after the last whole byte are dropped. Anything else, and a
// length no encoding can have, throws.
TSecret DecodeBase32(std::string_view text);

// otpauth://totp/LABEL?secret=...&algorithm=...&digits=...&period=...
// (issuer and unknown parameters ignored).
TOtpKey ParseOtpUri(std::string_view uri);

// The code at `unixSeconds` (not before 1970), `Digits` long with leading zeros.
std::string TotpCode(const TOtpKey& key, int64_t unixSeconds);
// HOTP of one counter value.
std::string HotpCode(const TOtpKey& key, uint64_t counter);
// Seconds until the code changes (1..Period).
int TotpSecondsLeft(const TOtpKey& key, int64_t unixSeconds);

// The first otpauth:// URI in a text (a Description), nullopt without one.
std::optional<std::string> FindOtpUri(std::string_view text);
// The text with every line that holds an otpauth:// URI replaced by "********".
std::string MaskOtpLines(std::string_view text);
// An edit of a masked text back to the full one: each line that still reads
// "********" takes the next key line of `original`, in order; a key line the
// user deleted stays deleted.
std::string UnmaskOtpLines(std::string_view edited, std::string_view original);
// The key URI for a bare base32 secret, labelled with `label`; a text that
// already is a URI is checked and returned as it is. Throws on a bad secret.
std::string OtpUriFromSecret(std::string_view secretOrUri, std::string_view label);

}  // namespace passvlt
