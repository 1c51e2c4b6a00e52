// Base32, the otpauth key URI and the time-based one-time code.
#include "VaultTotp.h"

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace passvlt {

namespace {

constexpr std::string_view kScheme = "otpauth://";

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compares only the first prefix.size() characters, ignoring ASCII case; an empty prefix matches
// anything.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) { return Lower(a) == Lower(b); });
}

// Tries each start position in turn, so the answer is the first case-insensitive occurrence; an
// empty `what` gives 0.
size_t FindNoCase(std::string_view s, std::string_view what) {
  for (size_t i = 0; i + what.size() <= s.size(); ++i)
    if (StartsWithNoCase(s.substr(i), what)) return i;
  return std::string_view::npos;
}

// Gives 0..15 for a hex digit of either case and -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The value may be the secret: one buffer, never grown.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist and be hex: "%2f" gives 2*16+15 = 47, while a trailing "%4" or
      // "%zz" throws. lo is only read when hi is valid.
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1, lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
      if (lo < 0) throw EOtpError("the key URI has a broken %-escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits and -._~@ pass unchanged; every other byte becomes %XX in upper-case hex, so
    // a space in a label turns into %20.
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// A small decimal number, or -1.
int SmallNumber(const std::string& s) {
  // At most six digits keeps stoi far from int overflow. Signs, blanks and an empty text all give
  // -1, and "007" gives 7.
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(s);
}

template <class THash>
std::string Truncated(const TSecret& key, uint64_t counter, int digits) {
  CryptoPP::byte message[8];
  // The counter goes in as 8 bytes, most significant first: counter 1 becomes 00 00 00 00 00 00 00
  // 01.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<CryptoPP::byte>(counter & 0xFF);
  CryptoPP::byte mac[THash::DIGESTSIZE];
  CryptoPP::HMAC<THash> hmac(reinterpret_cast<const CryptoPP::byte*>(key.View().data()), key.size());
  hmac.CalculateDigest(mac, message, sizeof message);
  // The low nibble of the last MAC byte picks where four bytes are read. Its largest value, 15,
  // reads up to byte 18, inside even the 20-byte SHA-1 digest. Masking with 0x7F leaves a 31-bit
  // number.
  const unsigned offset = mac[THash::DIGESTSIZE - 1] & 0x0F;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  sodium_memzero(mac, sizeof mac);
  uint32_t modulus = 1;
  // With 6 to 8 digits the modulus stays below 2^32.
  for (int i = 0; i < digits; ++i) modulus *= 10;
  value %= modulus;
  std::string code(static_cast<size_t>(digits), '0');
  // Filled from the right; once value reaches 0 the rest stays '0', so 1234 with six digits gives
  // "001234".
  for (int i = digits - 1; i >= 0 && value; --i, value /= 10) code[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  return code;
}

}  // namespace

TSecret DecodeBase32(std::string_view text) {
  std::string bytes;
  // The guard wipes the working bytes however the function leaves: after a throw, or after the
  // TSecret has been built from them.
  struct TWipe {
    std::string& s;
    ~TWipe() { WipeString(s); }
  } wipe{bytes};
  // Each symbol adds at most 5/8 of a byte, so the bytes never outgrow this reserve.
  bytes.reserve(text.size() * 5 / 8 + 1);  // never grown: no copy left behind
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Blanks may follow '=' but symbols may not.
    if (padding) throw EOtpError("the secret has base32 text after its '=' padding");
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else throw EOtpError(std::string("the secret is not base32: it holds the character '") + c + "'");
    // Bits gather in buffer, and a byte is taken once eight are there. For "MY", M=12 and Y=24
    // give 0110011000: the byte 0x66, with two bits left over.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Clears the leftover secret bits from the local.
  buffer = 0;
  if (symbols == 0) throw EOtpError("the secret is empty");
  // 1, 3 or 6 symbols past a group of 8 cannot end a base32 text.
  const size_t tail = symbols % 8;
  // Two symbols give 10 bits: one byte with 2 spare. Three give 15: still one byte, with 7 spare.
  if (tail == 1 || tail == 3 || tail == 6) throw EOtpError("the secret's base32 text has an impossible length");
  // "MY======" pads 2 symbols to 8 and passes; "MY=" makes 3 and throws. With no '=' at all, any
  // allowed length passes.
  if (padding && (symbols + padding) % 8 != 0) throw EOtpError("the secret's '=' padding is incomplete");
  return TSecret(bytes);
}

TOtpKey ParseOtpUri(std::string_view uri) {
  while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.front()))) uri.remove_prefix(1);
  while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.back()))) uri.remove_suffix(1);
  // Blanks around the URI are dropped, and the scheme and type match in any case.
  if (!StartsWithNoCase(uri, kScheme)) throw EOtpError("a one-time code needs an otpauth:// key URI");
  std::string_view rest = uri.substr(kScheme.size());
  if (StartsWithNoCase(rest, "hotp/")) throw EOtpError("only time-based (otpauth://totp/) keys give a code here");
  if (!StartsWithNoCase(rest, "totp/")) throw EOtpError("the key URI is neither otpauth://totp/ nor otpauth://hotp/");
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) throw EOtpError("the key URI has no secret");
  TOtpKey key;
  bool hasSecret = false;
  std::string_view params = rest.substr(query + 1);
  while (!params.empty()) {
    // With no '&' left, amp becomes the whole size, so the last parameter is taken and params
    // empties.
    const size_t amp = std::min(params.find('&'), params.size());
    const std::string_view param = params.substr(0, amp);
    params.remove_prefix(std::min(amp + 1, params.size()));
    const size_t eq = param.find('=');
    std::string name = PercentDecode(param.substr(0, eq));
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    // A parameter without '=' has an empty value. Names are decoded and lower-cased, so SECRET=
    // matches too, and a repeated parameter overrides the earlier one.
    std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(param.substr(eq + 1));
    if (name == "secret") {
      if (value.empty()) {
        WipeString(value);
        throw EOtpError("the key URI's secret is empty");
      }
      try {
        // value is wiped on each way out of this branch, including a decoding error.
        key.Key = DecodeBase32(value);
      } catch (...) {
        WipeString(value);
        throw;
      }
      hasSecret = true;
    } else if (name == "algorithm") {
      std::string a = value;
      std::transform(a.begin(), a.end(), a.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      if (a == "SHA1") key.Algorithm = TOtpAlgorithm::Sha1;
      else if (a == "SHA256") key.Algorithm = TOtpAlgorithm::Sha256;
      else if (a == "SHA512") key.Algorithm = TOtpAlgorithm::Sha512;
      else throw EOtpError("unknown algorithm \"" + value + "\" in the key URI (SHA1, SHA256 or SHA512)");
    } else if (name == "digits") {
      // SmallNumber's -1 for non-numeric text fails the range test, so "six" throws just as "9"
      // does.
      key.Digits = SmallNumber(value);
      if (key.Digits < 6 || key.Digits > 8) throw EOtpError("digits must be 6, 7 or 8 in the key URI, not \"" + value + "\"");
    } else if (name == "period") {
      key.Period = SmallNumber(value);
      if (key.Period < 1 || key.Period > 86400)
        throw EOtpError("period must be a number of seconds from 1 to 86400 in the key URI, not \"" + value + "\"");
    }
    WipeString(value);
  }
  // Only a secret is required; the label after totp/ is never read.
  if (!hasSecret) throw EOtpError("the key URI has no secret");
  return key;
}

std::string HotpCode(const TOtpKey& key, uint64_t counter) {
  switch (key.Algorithm) {
    case TOtpAlgorithm::Sha256: return Truncated<CryptoPP::SHA256>(key.Key, counter, key.Digits);
    case TOtpAlgorithm::Sha512: return Truncated<CryptoPP::SHA512>(key.Key, counter, key.Digits);
    // Any algorithm other than the two named ones uses SHA-1.
    default: return Truncated<CryptoPP::SHA1>(key.Key, counter, key.Digits);
  }
}

std::string TotpCode(const TOtpKey& key, int64_t unixSeconds) {
  if (unixSeconds < 0) throw EOtpError("a one-time code needs a time from 1970 on");
  if (key.Period < 1 || key.Digits < 6 || key.Digits > 8 || key.Key.empty()) throw EOtpError("the one-time key is not usable");
  // The counter counts whole periods since 1970: 59 s with period 30 is counter 1, and 60 s is
  // counter 2.
  return HotpCode(key, static_cast<uint64_t>(unixSeconds / key.Period));
}

int TotpSecondsLeft(const TOtpKey& key, int64_t unixSeconds) {
  // Times before 1970 count as 0. 59 s with period 30 leaves 30-29 = 1, and 60 s leaves a full 30.
  // Needs Period >= 1.
  return key.Period - static_cast<int>(std::max<int64_t>(unixSeconds, 0) % key.Period);
}

std::optional<std::string> FindOtpUri(std::string_view text) {
  const size_t at = FindNoCase(text, kScheme);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(at, end - at));
}

std::string MaskOtpLines(std::string_view text) {
  std::string out;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (FindNoCase(line, kScheme) != std::string_view::npos)
      out += (!line.empty() && line.back() == '\r') ? "********\r" : "********";
    else
      out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string UnmaskOtpLines(std::string_view edited, std::string_view original) {
  std::vector<std::string_view> keys;
  for (std::string_view rest = original;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Key lines are kept without their CR, since the CR of the masked line is put back separately.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (FindNoCase(line, kScheme) != std::string_view::npos) keys.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  // Each replaced line adds one key line of original, so the output fits within the size of edited
  // plus original.
  out.reserve(edited.size() + original.size());  // never grown: no copy of a key left behind
  size_t next = 0;
  while (true) {
    const size_t nl = edited.find('\n');
    std::string_view line = edited.substr(0, nl);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    // Masks left over once the keys run out stay a literal "********".
    if (line == "********" && next < keys.size()) line = keys[next++];
    out += line;
    if (cr) out += '\r';
    if (nl == std::string_view::npos) break;
    out += '\n';
    edited.remove_prefix(nl + 1);
  }
  return out;
}

std::string OtpUriFromSecret(std::string_view secretOrUri, std::string_view label) {
  while (!secretOrUri.empty() && std::isspace(static_cast<unsigned char>(secretOrUri.front()))) secretOrUri.remove_prefix(1);
  while (!secretOrUri.empty() && std::isspace(static_cast<unsigned char>(secretOrUri.back()))) secretOrUri.remove_suffix(1);
  // A URI is checked by a full parse whose result is dropped, then returned unchanged.
  if (StartsWithNoCase(secretOrUri, kScheme)) {
    ParseOtpUri(secretOrUri);
    return std::string(secretOrUri);
  }
  DecodeBase32(secretOrUri);
  const std::string prefix = "otpauth://totp/" + PercentEncode(label) + "?secret=";
  std::string uri;
  uri.reserve(prefix.size() + secretOrUri.size());  // never grown: no copy of the secret left behind
  uri += prefix;
  for (char c : secretOrUri)
    if (c != ' ' && c != '\t' && c != '=') uri += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uri;
}

}  // namespace passvlt
