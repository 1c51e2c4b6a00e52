// Text and date platform layer: ICU root collation, UTF-8 helpers, and the
// locale's short date and time formats.
#include "orb/ORBText.h"

#include <langinfo.h>
#include <locale.h>
#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/ucoleitr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "orb/ORBExcept.h"

namespace orb {

namespace {

// ICU collators are not safe to share between threads: one per thread and strength.
// Strength: 0 tertiary (case counts), 1 secondary (case-insensitive), 2 primary.
UCollator* Collator(int strength) {
  // Keeps one slot per strength index. Each collator opened on a thread is closed when that thread
  // exits.
  struct Holder {
    UCollator* c[3] = {nullptr, nullptr, nullptr};
    ~Holder() {
      for (UCollator* x : c)
        if (x) ucol_close(x);
    }
  };
  thread_local Holder h;
  UCollator*& slot = h.c[strength];
  // Collators are opened lazily on first use, one per strength and thread. The strength is set
  // once, at open.
  if (!slot) {
    UErrorCode st = U_ZERO_ERROR;
    slot = ucol_open("", &st);  // root locale: the same order on every machine
    if (U_FAILURE(st)) throw EORBException::Fmt(31090, "Cannot open collator: %s", u_errorName(st));
    ucol_setStrength(slot, strength == 0 ? UCOL_TERTIARY : strength == 1 ? UCOL_SECONDARY : UCOL_PRIMARY);
  }
  return slot;
}

// Folds ICU's three results into -1, 0 or 1.
int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0; }

class RootCollation : public TORBCollation {
 public:
  // With ci, the secondary-strength collator ignores case differences. Otherwise the tertiary one
  // orders them.
  int Compare(std::string_view a, std::string_view b, bool ci) const override {
    UErrorCode st = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(Collator(ci ? 1 : 0), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &st);
    if (U_FAILURE(st)) throw EORBException::Fmt(31091, "Unknown return code: %d", static_cast<int>(st));
    return Sign(r);
  }
  int CompareWide(std::u16string_view a, std::u16string_view b, bool ci) const override {
    return Sign(ucol_strcoll(Collator(ci ? 1 : 0), reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                             reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size())));
  }
  std::string Upper(std::string_view s) const override {
    std::string out;
    Map(s, true, out);
    return out;
  }
  std::string Lower(std::string_view s) const override {
    std::string out;
    Map(s, false, out);
    return out;
  }
  void MapCase(std::string_view s, bool upper, std::string& out) const override { Map(s, upper, out); }
  bool MapsAsciiPlainly() const override { return true; }
  // Appends a tertiary-strength sort key after any bytes already in out. On failure, out is
  // restored to its old length and false is returned.
  bool AppendSortKey(std::string_view s, std::string& out) const override {
    thread_local std::u16string wide;
    // ASCII bytes are already UTF-16 code units, so the conversion is skipped. The thread-local
    // buffer is reused across calls.
    if (IsAscii(s)) wide.assign(s.begin(), s.end());
    else wide = Utf8ToUtf16(s);
    const size_t at = out.size();
    // The first guess is 3 key bytes per code unit plus 16.
    out.resize(at + wide.size() * 3 + 16);
    for (;;) {
      const int32_t room = static_cast<int32_t>(out.size() - at);
      const int32_t n = ucol_getSortKey(Collator(0), reinterpret_cast<const UChar*>(wide.data()),
                                        static_cast<int32_t>(wide.size()), reinterpret_cast<uint8_t*>(&out[at]), room);
      if (n <= 0) {
        out.resize(at);
        return false;
      }
      if (n <= room) {
        out.resize(at + static_cast<size_t>(n));
        return true;
      }
      // ICU returned the length it needs, so the buffer grows to exactly that and the next pass
      // fills it.
      out.resize(at + static_cast<size_t>(n));
    }
  }
  // Writes exactly n bytes: as many key bytes as ICU produces for the first n, then zero padding.
  // This gives fixed-width, comparable prefixes.
  bool SortKeyPrefix(std::string_view s, bool ci, uint8_t* out, size_t n) const override {
    UCharIterator it;
    uiter_setUTF8(&it, s.data(), static_cast<int32_t>(s.size()));
    uint32_t state[2] = {0, 0};
    UErrorCode st = U_ZERO_ERROR;
    const int32_t got = ucol_nextSortKeyPart(Collator(ci ? 1 : 0), &it, state, out, static_cast<int32_t>(n), &st);
    if (U_FAILURE(st) || got < 0) throw EORBException::Fmt(31092, "Unknown return code: %d", static_cast<int>(st));
    std::memset(out + got, 0, n - static_cast<size_t>(got));
    return true;
  }
  // Returns -1 when full sorts before prefix and 1 when it sorts after every extension of prefix.
  // Otherwise it returns 2, meaning full lies in the prefix's range. Comparison is primary
  // strength, so case and accents are ignored.
  int CompareWithPrefix(std::string_view full, std::string_view prefix) const override {
    // U+FFFF has the highest primary weight of all: prefix + U+FFFF bounds
    // every string that starts with prefix from above.
    UErrorCode st = U_ZERO_ERROR;
    UCollator* c = Collator(2);
    if (ucol_strcollUTF8(c, full.data(), static_cast<int32_t>(full.size()), prefix.data(),
                         static_cast<int32_t>(prefix.size()), &st) == UCOL_LESS && U_SUCCESS(st))
      return -1;
    std::string bound(prefix);
    // These are the UTF-8 bytes of U+FFFF.
    bound += "\xEF\xBF\xBF";
    st = U_ZERO_ERROR;
    if (ucol_strcollUTF8(c, full.data(), static_cast<int32_t>(full.size()), bound.data(),
                         static_cast<int32_t>(bound.size()), &st) == UCOL_GREATER && U_SUCCESS(st))
      return 1;
    return 2;
  }
  // Builds one 32-bit value per primary weight. A 16-bit primary goes in the high half, and a
  // continuation element fills in the low half.
  bool PrimaryWeights(std::string_view s, std::vector<uint32_t>& out) const override {
    out.clear();
    const std::u16string w = Utf8ToUtf16(s);
    UErrorCode st = U_ZERO_ERROR;
    UCollationElements* it = ucol_openElements(Collator(0), reinterpret_cast<const UChar*>(w.data()),
                                               static_cast<int32_t>(w.size()), &st);
    if (U_FAILURE(st)) return false;
    for (;;) {
      const int32_t ce = ucol_next(it, &st);
      if (U_FAILURE(st)) {
        ucol_closeElements(it);
        return false;
      }
      if (ce == UCOL_NULLORDER) break;
      // Primary 0 marks an element ignorable at primary strength, and such elements add nothing.
      const uint32_t primary = static_cast<uint32_t>(ucol_primaryOrder(ce)) & 0xFFFFu;
      // A continuation element carries the low half of a long primary.
      if ((ce & 0xC0) == 0xC0) {
        if (!out.empty()) out.back() |= primary;
      } else if (primary != 0) {
        out.push_back(primary << 16);
      }
    }
    ucol_closeElements(it);
    return true;
  }

 private:
  static void Map(std::string_view s, bool upper, std::string& out) {
    // Plain ASCII (most filter values) needs no case map, and the root
    // locale maps it exactly so. Filters map a field on every record, so
    // both loops are written to run a word or a vector at a time.
    if (IsAscii(s)) {
      // The ASCII case map works byte by byte. For example, with upper, from is 'a': 'c' - 'a' is
      // 2, which is below 26, so bit 0x20 flips and 'c' becomes 'C'. 'C' - 'a' wraps to 226 as an
      // unsigned char, so 'C' stays.
      out.assign(s);
      const char from = upper ? 'a' : 'A';
      for (char& ch : out) ch = static_cast<char>(ch ^ ((static_cast<unsigned char>(ch - from) < 26) << 5));
      return;
    }
    // Setting out to the input first means any ICU failure below leaves the text unmapped instead
    // of empty.
    out.assign(s);
    // Case maps are not safe to share between threads: one per thread.
    struct Holder {
      UCaseMap* map = nullptr;
      ~Holder() {
        if (map) ucasemap_close(map);
      }
    };
    thread_local Holder h;
    UErrorCode st = U_ZERO_ERROR;
    if (!h.map) h.map = ucasemap_open("", 0, &st);
    if (!h.map || U_FAILURE(st)) return;
    // Case mapping can lengthen UTF-8 text, so the buffer starts 16 bytes larger than the input.
    std::string mapped(s.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      st = U_ZERO_ERROR;
      int32_t n = upper ? ucasemap_utf8ToUpper(h.map, mapped.data(), static_cast<int32_t>(mapped.size()), s.data(),
                                               static_cast<int32_t>(s.size()), &st)
                        : ucasemap_utf8ToLower(h.map, mapped.data(), static_cast<int32_t>(mapped.size()), s.data(),
                                               static_cast<int32_t>(s.size()), &st);
      // On overflow, n is the needed length. The second attempt uses a buffer of that size.
      if (st == U_BUFFER_OVERFLOW_ERROR) {
        mapped.resize(static_cast<size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(st)) return;
      mapped.resize(static_cast<size_t>(n));
      out = std::move(mapped);
      return;
    }
  }
};

// Both global overrides start as null, so Current() falls back to the root collation and the
// locale's formats.
std::atomic<const TORBCollation*> g_collation{nullptr};
std::atomic<const TORBDateFormats*> g_formats{nullptr};

// "%d.%m.%Y" -> pattern of d/m/y and the separator.
bool FromStrftime(const char* fmt, bool date, std::string* pattern, char* sep) {
  std::string p;
  char s = 0;
  for (const char* c = fmt; *c; ++c) {
    if (*c == '%') {
      ++c;
      if (!*c) return false;
      switch (*c) {
        case 'd': case 'e': if (!date) return false; p += "dd"; break;
        case 'm': if (!date) return false; p += "mm"; break;
        case 'y': case 'Y': if (!date) return false; p += "yyyy"; break;
        case 'H': case 'I': case 'k': if (date) return false; p += "hh"; break;
        case 'M': if (date) return false; p += "nn"; break;
        case 'S': if (date) return false; p += "ss"; break;
        case 'p': case 'P': break;  // AM/PM marks are not kept: 24-hour times
        default: return false;
      }
    } else if (*c == ' ' && !date) {
      break;  // " %p"
    } else {
      // Every separator must be the same character, so "%Y-%m/%d" is rejected.
      if (s && s != *c) return false;
      s = *c;
    }
  }
  // A format with no separator, such as "%d%m%Y", is rejected.
  if (!s) return false;
  const size_t groups = date ? 3 : 3;
  size_t count = 0;
  // Counts runs of equal two-letter codes, so "ddmmyyyy" counts 3: the two "yy" steps of yyyy are
  // one run. "%H:%M" gives 2 and is rejected.
  for (size_t i = 0; i < p.size(); i += 2) {
    ++count;
    while (i + 2 < p.size() && p[i + 2] == p[i]) i += 2;
  }
  if (count != groups) return false;
  *pattern = p;
  *sep = s;
  return true;
}

// Splits "12/31/2024" into numeric groups; false on anything else.
bool Groups(std::string_view text, char sep, int n, int* out, int* digits) {
  // Example: "12/31/2024" with '/' and n = 3 gives values {12, 31, 2024} and digit counts {2, 2,
  // 4}.
  int g = 0;
  size_t i = 0;
  while (g < n) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int v = 0, d = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Each group may have 1 to 4 digits. A fifth digit rejects the text.
      if (++d > 4) return false;
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    out[g] = v;
    digits[g] = d;
    ++g;
    if (g < n) {
      if (i >= text.size() || text[i] != sep) return false;
      ++i;
    }
  }
  // Any text left after the last group, such as a time after a date, makes the parse fail.
  return i == text.size();
}

// The order of the fields in a pattern: for "ddmmyyyy" {'d','m','y'}.
// The order of the pattern's parts; separators written into a pattern
// ("yyyy-mm-dd") are not parts.
std::string Order(const std::string& pattern) {
  // Example: "yyyy-mm-dd" gives "ymd". Only repeats next to each other collapse.
  std::string o;
  for (char c : pattern)
    if (std::strchr("dmyhns", c) && (o.empty() || o.back() != c)) o += c;
  return o;
}

}  // namespace

// Compares by primary weights and uses the same return codes as the root version. If full's
// weights run out before prefix's, full sorts before prefix and -1 is returned. If either weight
// list fails to build, 2 is returned.
int TORBCollation::CompareWithPrefix(std::string_view full, std::string_view prefix) const {
  std::vector<uint32_t> wx, wp;
  if (!PrimaryWeights(full, wx) || !PrimaryWeights(prefix, wp)) return 2;
  const size_t n = std::min(wx.size(), wp.size());
  for (size_t i = 0; i < n; ++i)
    if (wx[i] != wp[i]) return wx[i] < wp[i] ? -1 : 1;
  return wx.size() < wp.size() ? -1 : 2;
}

// A collation set through SetCurrent wins. Otherwise the shared root collation is returned.
const TORBCollation& TORBCollation::Current() {
  static RootCollation root;
  const TORBCollation* c = g_collation.load(std::memory_order_acquire);
  return c ? *c : root;
}

// Only the pointer is stored, so the object must outlive its use as the current collation. Null
// restores the root collation.
void TORBCollation::SetCurrent(const TORBCollation* c) { g_collation.store(c, std::memory_order_release); }

bool IsAscii(std::string_view s) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    // memcpy reads 8 bytes at any alignment. A high bit in any byte means non-ASCII.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). For example, "é" is 2 bytes and
  // counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view Utf8Truncate(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::u16string Utf8ToUtf16(std::string_view s) {
  // UTF-8 never needs more UTF-16 units than bytes, so s.size() units are enough. Invalid input
  // becomes U+FFFD, and any other failure gives an empty string.
  std::u16string out(s.size(), u'\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  // One UTF-16 unit gives at most 3 UTF-8 bytes, and a surrogate pair gives 4 from 2 units, so 3
  // per unit is always enough.
  std::string out(s.size() * 3, '\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(n) : 0);
  return out;
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

TORBDateFormats TORBDateFormats::FromLocale() {
  TORBDateFormats f;
  // The empty name takes the locale from the environment, with "C" as the fallback. If neither
  // opens, or a format cannot be read, the default-constructed values remain.
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return f;
  std::string p;
  char sep;
  if (FromStrftime(nl_langinfo_l(D_FMT, loc), true, &p, &sep)) {
    f.DatePattern = p;
    f.DateSeparator = sep;
  }
  if (FromStrftime(nl_langinfo_l(T_FMT, loc), false, &p, &sep)) {
    f.TimePattern = p;
    f.TimeSeparator = sep;
  }
  freelocale(loc);
  return f;
}

const TORBDateFormats& TORBDateFormats::Current() {
  // The locale is read once, on the first call.
  static const TORBDateFormats fromLocale = FromLocale();
  const TORBDateFormats* f = g_formats.load(std::memory_order_acquire);
  return f ? *f : fromLocale;
}

void TORBDateFormats::SetCurrent(const TORBDateFormats* f) { g_formats.store(f, std::memory_order_release); }

std::string TORBDateFormats::FormatDate(int year, int month, int day) const {
  std::string out;
  for (char c : Order(DatePattern)) {
    if (!out.empty()) out += DateSeparator;
    char buf[8];
    // The year is written with 4 digits and the others with 2. For example, "ddmmyyyy" with '.'
    // gives "31.12.2024".
    std::snprintf(buf, sizeof buf, c == 'y' ? "%04d" : "%02d", c == 'y' ? year : c == 'm' ? month : day);
    out += buf;
  }
  return out;
}

bool TORBDateFormats::ParseDate(std::string_view text, int* year, int* month, int* day) const {
  int v[3], d[3];
  if (!Groups(text, DateSeparator, 3, v, d)) return false;
  const std::string order = Order(DatePattern);
  if (order.size() != 3) return false;
  int y = 0, m = 0, dd = 0;
  for (int i = 0; i < 3; ++i) {
    if (order[static_cast<size_t>(i)] == 'y') {
      // Example: "24" becomes 2024, "75" becomes 1975, and a single-digit "7" becomes 2007.
      y = v[i];
      if (d[i] <= 2) y += y < 50 ? 2000 : 1900;  // a two-digit year widens around 1950
    } else if (order[static_cast<size_t>(i)] == 'm') {
      m = v[i];
    } else {
      // Any part of the order other than y or m is taken as the day.
      dd = v[i];
    }
  }
  if (!IsValidDate(y, m, dd)) return false;
  *year = y;
  *month = m;
  *day = dd;
  return true;
}

std::string TORBDateFormats::FormatTime(int hour, int minute, int second) const {
  char buf[32];
  // The fixed shape is hh, separator, mm, separator, ss. TimePattern does not change it.
  std::snprintf(buf, sizeof buf, "%02d%c%02d%c%02d", hour, TimeSeparator, minute, TimeSeparator, second);
  return buf;
}

bool TORBDateFormats::ParseTime(std::string_view text, int* hour, int* minute, int* second) const {
  int v[3] = {0, 0, 0}, d[3];
  // "9:05" fails as three groups and then parses as two. The seconds stay 0 from the initializer.
  if (!Groups(text, TimeSeparator, 3, v, d) && !Groups(text, TimeSeparator, 2, v, d)) return false;
  // Groups accepts only digits, so no value can be negative. Only the upper bounds need checking.
  if (v[0] > 23 || v[1] > 59 || v[2] > 59) return false;
  *hour = v[0];
  *minute = v[1];
  *second = v[2];
  return true;
}

}  // namespace orb
