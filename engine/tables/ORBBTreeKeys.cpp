// Record and page index keys. A long string column keeps only a prefix in
// the page; a prefix decides order only where every value that starts with
// it would compare the same way, judged on primary collation weights.
#include "tables/ORBBTreeKeys.h"

#include <algorithm>
#include <cstring>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "storage/ORBFileFormat.h"
#include "tables/ORBTypes.h"

namespace orb {

// Reads the six-byte record id layout that WriteRecordID writes: page number at offset 0, slot at
// offset 4.
TORBRecordID ReadRecordID(const uint8_t* p) { return {GetLE<int32_t>(p), GetLE<uint16_t>(p + 4)}; }

void WriteRecordID(uint8_t* p, TORBRecordID id) {
  PutLE<int32_t>(p, id.PageNo);
  PutLE<uint16_t>(p + 4, id.Slot);
}

// Orders by page number, then by slot. CompareIdentity uses it to order equal keys by the record
// they point to.
int CompareRecordIDs(TORBRecordID a, TORBRecordID b) {
  if (a.PageNo != b.PageNo) return a.PageNo < b.PageNo ? -1 : 1;
  if (a.Slot != b.Slot) return a.Slot < b.Slot ? -1 : 1;
  return 0;
}

namespace {

// Key columns sit at any byte offset in a key, so values are copied out with memcpy rather than
// read through a cast pointer.
template <class T>
int Cmp(const uint8_t* a, const uint8_t* b) {
  T x, y;
  std::memcpy(&x, a, sizeof(T));
  std::memcpy(&y, b, sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    // NaN sorts last so the order stays total.
    const bool nx = x != x, ny = y != y;
    // Two NaNs compare equal, and a NaN is greater than any number. For example, x = NaN and y = 3
    // gives 1.
    if (nx || ny) return nx == ny ? 0 : nx ? 1 : -1;
  }
  return x < y ? -1 : y < x ? 1 : 0;
}

// Only 10 bytes are copied into a zeroed long double. NaN is handled as in Cmp.
int CmpExtended(const uint8_t* a, const uint8_t* b) {
  long double x = 0, y = 0;
  std::memcpy(&x, a, 10);
  std::memcpy(&y, b, 10);
  const bool nx = x != x, ny = y != y;
  if (nx || ny) return nx == ny ? 0 : nx ? 1 : -1;
  return x < y ? -1 : y < x ? 1 : 0;
}

std::string_view Narrow(const uint8_t* p, uint32_t len) {
  const char* s = reinterpret_cast<const char*>(p);
  // The value ends at the first zero byte or after len bytes, so the zero padding of a field is
  // never part of a string.
  return {s, strnlen(s, len)};
}

std::u16string Wide(const uint8_t* p, uint32_t len) {
  // Takes len/2 UTF-16 units, so an odd trailing byte is ignored. The string is cut at the first
  // zero unit; find gives npos when there is none, and min then keeps the full size.
  std::u16string w(len / 2, u'\0');
  std::memcpy(w.data(), p, w.size() * 2);
  w.resize(std::min(w.find(u'\0'), w.size()));
  return w;
}

// The first n characters.
std::string_view FirstChars(std::string_view s, int n) {
  // Counts UTF-8 characters by stepping over continuation bytes (10xxxxxx). n <= 0 gives an empty
  // view. For example, "héllo" with n = 2 gives "hé", which is 3 bytes.
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Drops whole characters from the end (and any split one).
std::string_view DropChars(std::string_view s, int n) {
  // Utf8Truncate first trims a character split at the end. Each loop step then backs up to the
  // lead byte of the last character. For example, "abcé" with n = 2 gives "ab".
  s = Utf8Truncate(s, s.size());
  for (int k = 0; k < n && !s.empty(); ++k) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s = s.substr(0, i);
  }
  return s;
}

}  // namespace

// Lays out two key forms. In the full form each column is a null flag byte plus MemSize value
// bytes. In the stored form a truncated column takes MaxIndexedSize + 3 bytes. For example, a
// narrow column with MemSize 100 and MaxIndexedSize 20 takes 101 full bytes and 23 stored bytes:
// the flag plus Kept = 22.
TORBRecordKeyRef::TORBRecordKeyRef(const TORBIndexDef& index, const TORBFieldDefs& fields) {
  if (fields.Count() == 0) throw EORBException("Pointer is nil", 20044);
  uint32_t full = 0, stored = 0;
  for (const TORBIndexColumn& ic : index.Columns) {
    const int fi = fields.IndexOfName(ic.FieldName);
    if (fi < 0) throw EORBException::Fmt(20043, "Cannot find index field '%s'", ic.FieldName);
    const TORBFieldDef& f = fields[static_cast<size_t>(fi)];
    if (IsBlobStorage(f.BaseFieldType))
      throw EORBException::Fmt(20295,
                               "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported yet, "
                               "please use CAST(blob_field, string) function to convert BLOB field to a string "
                               "expression before indexing.",
                               f.Name);
    Column c;
    c.Field = static_cast<size_t>(fi);
    c.Type = f.BaseFieldType;
    c.MemOffset = static_cast<uint32_t>(f.MemoryOffset);
    c.MemSize = static_cast<uint32_t>(f.MemoryDataSize);
    c.Descending = ic.Descending;
    c.CaseInsensitive = ic.CaseInsensitive;
    c.FullOffset = full;
    c.StoredOffset = stored;
    full += c.MemSize + 1;
    // A column is cut only when it is a string type with a positive limit smaller than its memory
    // size. Otherwise it is stored whole.
    c.Truncated = IsStringStorage(c.Type) && ic.MaxIndexedSize > 0 && static_cast<uint32_t>(ic.MaxIndexedSize) < c.MemSize;
    if (c.Truncated) {
      // The two bytes after the kept prefix hold the value's next bytes, so a
      // value that ends there is still known whole.
      uint32_t kept = static_cast<uint32_t>(ic.MaxIndexedSize);
      // Wide values keep an even byte count. A limit of 21 keeps 20 bytes, so Kept is 22 and the
      // 24 stored bytes end in one unused zero byte.
      if (IsWideStorage(c.Type)) kept &= ~1u;
      // When limit + 2 reaches MemSize, the whole value is kept. For example, MemSize 21 and limit
      // 20 give Kept = 21. Truncated stays true, and CompareFullToStored then treats the column as
      // whole.
      c.Kept = std::min(kept + 2, c.MemSize);
      stored += static_cast<uint32_t>(ic.MaxIndexedSize) + 3;
      truncated_ = true;
    } else {
      c.Kept = c.MemSize;
      stored += c.MemSize + 1;
    }
    cols_.push_back(c);
  }
  // keySize_ is 16-bit, so a stored key over 65535 bytes is rejected.
  if (cols_.empty() || stored > 0xFFFF) throw EORBException("Index error: invalid params", 20078);
  keySize_ = static_cast<uint16_t>(stored);
  fullSize_ = full;
}

void TORBRecordKeyRef::BuildFullKey(const uint8_t* record, uint8_t* full) const {
  for (const Column& c : cols_) {
    uint8_t* part = full + c.FullOffset;
    // The part is zeroed before the value is copied, so bytes after a string's end are zero. Equal
    // values then give identical bytes, which SameStoredColumn's memcmp relies on. A NULL column
    // is flag 1 with zero value bytes.
    std::memset(part, 0, c.MemSize + 1);
    if (FieldIsNull(record, c.Field)) {
      part[0] = 1;
      continue;
    }
    const uint8_t* v = record + c.MemOffset;
    if (IsWideStorage(c.Type)) {
      const std::u16string w = Wide(v, c.MemSize);
      std::memcpy(part + 1, w.data(), w.size() * 2);
    } else if (IsStringStorage(c.Type)) {
      const std::string_view s = Narrow(v, c.MemSize);
      std::memcpy(part + 1, s.data(), s.size());
    } else {
      std::memcpy(part + 1, v, c.MemSize);
    }
  }
}

std::vector<uint8_t> TORBRecordKeyRef::FullKey(const uint8_t* record) const {
  std::vector<uint8_t> k(fullSize_);
  BuildFullKey(record, k.data());
  return k;
}

void TORBRecordKeyRef::StoreKey(const uint8_t* full, uint8_t* stored) const {
  // The memset leaves NULL columns and every byte past Kept at zero. Only the first Kept value
  // bytes are copied.
  std::memset(stored, 0, keySize_);
  for (const Column& c : cols_) {
    const uint8_t* part = full + c.FullOffset;
    uint8_t* out = stored + c.StoredOffset;
    out[0] = part[0];
    if (part[0] == 0) std::memcpy(out + 1, part + 1, c.Kept);
  }
}

std::vector<uint8_t> TORBRecordKeyRef::FullKeyFromValues(const std::vector<TORBVariant>& values) const {
  std::vector<uint8_t> k(fullSize_, 0);
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    uint8_t* part = k.data() + c.FullOffset;
    // Values missing at the end count as NULL, so a shorter list builds a key for a leading-column
    // search.
    if (i >= values.size() || values[i].IsNull()) {
      part[0] = 1;
      continue;
    }
    TORBVariant v = values[i];
    v.CastTo(c.Type);
    if (v.DataType() != c.Type || !v.WriteToBuffer(part + 1, static_cast<int32_t>(c.MemSize))) {
      // A string that casts to the right type but writes nothing keeps its zeroed part with flag
      // 0, which is the empty string.
      if (IsStringStorage(c.Type) && v.DataType() == c.Type) continue;  // empty string
      throw EORBException("Index error: invalid params", 20078);
    }
  }
  return k;
}

bool TORBRecordKeyRef::CopyStoredColumn(const uint8_t* stored, size_t i, uint8_t* record) const {
  const Column& c = cols_[i];
  const uint8_t* part = stored + c.StoredOffset;
  // A NULL column sets the record's null flag. A cut value that may continue past its kept bytes
  // returns false and leaves the field unwritten.
  if (part[0]) {
    SetFieldNull(record, c.Field, true);
    return true;
  }
  if (!StoredColumnWhole(stored, i)) return false;
  uint8_t* field = record + c.MemOffset;
  std::memcpy(field, part + 1, c.Kept);
  std::memset(field + c.Kept, 0, c.MemSize - c.Kept);
  SetFieldNull(record, c.Field, false);
  return true;
}

bool TORBRecordKeyRef::StoredToFull(const uint8_t* stored, size_t columns, uint8_t* full) const {
  // Columns at or after `columns` are marked NULL. The result is false as soon as an included
  // column is not known whole, and `full` is then only partly filled.
  std::memset(full, 0, fullSize_);
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Column& c = cols_[i];
    uint8_t* part = full + c.FullOffset;
    const uint8_t* in = stored + c.StoredOffset;
    if (i >= columns || in[0]) {
      part[0] = 1;
      continue;
    }
    if (!StoredColumnWhole(stored, i)) return false;
    std::memcpy(part + 1, in + 1, c.Kept);
  }
  return true;
}

bool TORBRecordKeyRef::StoredColumnWhole(const uint8_t* stored, size_t i) const {
  const Column& c = cols_[i];
  const uint8_t* part = stored + c.StoredOffset;
  // A value is whole when its terminator falls inside the kept bytes: a zero byte for narrow
  // strings, or a zero unit at an even offset for wide ones. With limit 20 and Kept 22, narrow
  // values of up to 21 bytes are whole, while a 22-byte value is not.
  if (part[0] || c.Kept >= c.MemSize) return true;
  if (IsWideStorage(c.Type)) {
    for (uint32_t b = 0; b + 1 < c.Kept; b += 2)
      if (part[1 + b] == 0 && part[2 + b] == 0) return true;
    return false;
  }
  return std::memchr(part + 1, 0, c.Kept) != nullptr;
}

bool TORBRecordKeyRef::SameStoredColumn(const uint8_t* a, const uint8_t* b, size_t i) const {
  const Column& c = cols_[i];
  if (a[c.StoredOffset] != b[c.StoredOffset]) return false;
  // Equality here is byte equality of the flag and the kept bytes. Two non-NULL values that differ
  // only in case compare as different, even under a case-insensitive collation.
  return a[c.StoredOffset] != 0 || std::memcmp(a + c.StoredOffset + 1, b + c.StoredOffset + 1, c.Kept) == 0;
}

int TORBRecordKeyRef::CompareValues(const Column& c, const uint8_t* a, uint32_t aLen, const uint8_t* b,
                                    uint32_t bLen, int partialChars) const {
  // partialChars >= 0 compares only the first n characters of strings: UTF-8 characters for narrow
  // strings, UTF-16 units for wide ones. Other types ignore it.
  switch (c.Type) {
    case stChar: case stString: {
      std::string_view x = Narrow(a, aLen), y = Narrow(b, bLen);
      if (partialChars >= 0) {
        x = FirstChars(x, partialChars);
        y = FirstChars(y, partialChars);
      }
      return TORBCollation::Current().Compare(x, y, c.CaseInsensitive);
    }
    case stWideChar: case stWideString: {
      std::u16string x = Wide(a, aLen), y = Wide(b, bLen);
      if (partialChars >= 0) {
        x = x.substr(0, static_cast<size_t>(partialChars));
        y = y.substr(0, static_cast<size_t>(partialChars));
      }
      return TORBCollation::Current().CompareWide(x, y, c.CaseInsensitive);
    }
    case stShortInt: return Cmp<int8_t>(a, b);
    case stSmallInt: return Cmp<int16_t>(a, b);
    case stInteger: case stDate: case stTime: return Cmp<int32_t>(a, b);
    case stLargeInt: return Cmp<int64_t>(a, b);
    case stByte: return Cmp<uint8_t>(a, b);
    case stWord: return Cmp<uint16_t>(a, b);
    case stCardinal: return Cmp<uint32_t>(a, b);
    case stSingle: return Cmp<float>(a, b);
    case stFloat: case stCurrency: return Cmp<double>(a, b);
    case stExtended: return CmpExtended(a, b);
    case stDateTime: {
      // The two 32-bit halves are compared in order: offset 0 first, then offset 4.
      const int d = Cmp<int32_t>(a, b);
      return d != 0 ? d : Cmp<int32_t>(a + 4, b + 4);
    }
    case stLogical: {
      // Any nonzero 16-bit value counts as true, and false sorts before true.
      const bool x = GetLE<uint16_t>(a) != 0, y = GetLE<uint16_t>(b) != 0;
      return x == y ? 0 : x ? 1 : -1;
    }
    default: {
      // Other types compare raw bytes over the shorter length.
      const int r = std::memcmp(a, b, std::min(aLen, bLen));
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
  }
}

namespace {

// Bytes of a column type's value in an order prefix: -1 for a narrow
// string, 0 for a type that takes no part.
int PrefixWidth(uint8_t type, bool& isSigned) {
  // Byte, Word and Cardinal clear isSigned, so OrderPrefix does not flip their top bit.
  isSigned = true;
  switch (type) {
    case stShortInt: return 1;
    case stSmallInt: return 2;
    case stInteger: case stDate: case stTime: return 4;
    case stLargeInt: return 8;
    case stByte: isSigned = false; return 1;
    case stWord: isSigned = false; return 2;
    case stCardinal: isSigned = false; return 4;
    case stChar: case stString: return -1;
    default: return 0;
  }
}

}  // namespace

bool TORBRecordKeyRef::HasOrderPrefix() const {
  if (cols_.empty()) return false;
  bool isSigned;
  // Only the first column decides. A narrow string qualifies only when the collation can produce a
  // sort-key prefix, which is probed with the empty string into one byte.
  const int width = PrefixWidth(cols_[0].Type, isSigned);
  uint8_t probe[1];
  return width > 0 || (width < 0 && TORBCollation::Current().SortKeyPrefix("", false, probe, 1));
}

void TORBRecordKeyRef::OrderPrefix(const uint8_t* full, uint8_t* out) const {
  // Bytes left unwritten stay zero. A column type with width 0 ends the prefix there.
  std::memset(out, 0, kOrderPrefixSize);
  size_t at = 0;
  for (const Column& c : cols_) {
    const uint8_t* part = full + c.FullOffset;
    // Big-endian, sign bit flipped: memcmp then orders as the values do.
    bool isSigned;
    const int width = PrefixWidth(c.Type, isSigned);
    if (width == 0 || at >= kOrderPrefixSize) break;
    const size_t start = at;
    // The presence byte is 0 for NULL and 1 for a value, so NULLs sort first under memcmp.
    out[at++] = part[0] ? 0 : 1;  // NULL first
    bool last = false;
    if (width > 0) {
      if (!part[0]) {
        uint64_t v = 0;
        std::memcpy(&v, part + 1, static_cast<size_t>(width));  // little-endian
        // For example, int16 -1 is 0xFFFF, which becomes 0x7FFF, and 1 becomes 0x8001, so -1
        // precedes 1.
        if (isSigned) v ^= uint64_t{1} << (8 * width - 1);
        for (int b = width - 1; b >= 0 && at < kOrderPrefixSize; --b) out[at++] = static_cast<uint8_t>(v >> (8 * b));
      } else {
        // A NULL number skips its width and leaves zeros, capped at the prefix size.
        at = std::min(kOrderPrefixSize, at + static_cast<size_t>(width));
      }
      last = at >= kOrderPrefixSize;
    } else {
      // A cut sort key says nothing past itself: nothing follows it.
      if (!part[0] && !TORBCollation::Current().SortKeyPrefix(Narrow(part + 1, c.MemSize), c.CaseInsensitive, out + at,
                                                             kOrderPrefixSize - at))
        std::memset(out + start, 0, kOrderPrefixSize - start);  // the same for every key: it tells nothing
      at = kOrderPrefixSize;
      last = true;
    }
    if (c.Descending)
      for (size_t b = start; b < (last ? kOrderPrefixSize : at); ++b) out[b] = static_cast<uint8_t>(~out[b]);
    if (last) break;
  }
}

bool TORBRecordKeyRef::HasOrderKey() const {
  for (const Column& c : cols_) {
    bool isSigned;
    const int width = PrefixWidth(c.Type, isSigned);
    // A full order key needs every column to be a fixed-width integer type or a case-sensitive
    // narrow string, and the collation to produce sort keys.
    if (width == 0 || (width < 0 && c.CaseInsensitive)) return false;
  }
  std::string probe;
  return TORBCollation::Current().AppendSortKey("", probe);
}

// The encoding matches OrderPrefix but has no length cap. String bytes come from the caller's
// sortKey callback, which gets `context` back unchanged.
void TORBRecordKeyRef::AppendOrderKey(const uint8_t* full, std::string& out, SortKeyFn sortKey, void* context) const {
  for (const Column& c : cols_) {
    const uint8_t* part = full + c.FullOffset;
    const size_t start = out.size();
    out.push_back(part[0] ? '\0' : '\1');  // NULL first
    if (!part[0]) {
      bool isSigned;
      const int width = PrefixWidth(c.Type, isSigned);
      if (width > 0) {
        uint64_t v = 0;
        std::memcpy(&v, part + 1, static_cast<size_t>(width));  // little-endian
        if (isSigned) v ^= uint64_t{1} << (8 * width - 1);
        for (int b = width - 1; b >= 0; --b) out.push_back(static_cast<char>(v >> (8 * b)));
      } else {
        sortKey(context, Narrow(part + 1, c.MemSize), out);
      }
    }
    if (c.Descending)
      for (size_t b = start; b < out.size(); ++b) out[b] = static_cast<char>(~static_cast<uint8_t>(out[b]));
  }
}

int TORBRecordKeyRef::CompareFull(const uint8_t* a, const uint8_t* b, int columns, int partialChars) const {
  // A negative `columns` compares every column. partialChars applies only to the last column
  // compared. For example, columns = 2 with partialChars = 3 compares column 1 whole and the first
  // 3 characters of column 2.
  const size_t n = columns < 0 ? cols_.size() : std::min(cols_.size(), static_cast<size_t>(columns));
  for (size_t i = 0; i < n; ++i) {
    const Column& c = cols_[i];
    const uint8_t* pa = a + c.FullOffset;
    const uint8_t* pb = b + c.FullOffset;
    int r;
    if (pa[0] || pb[0]) {
      // NULL precedes a value. Descending negates this along with value results, so NULLs come
      // last there.
      r = pa[0] && pb[0] ? 0 : pa[0] ? -1 : 1;
    } else {
      r = CompareValues(c, pa + 1, c.MemSize, pb + 1, c.MemSize, i + 1 == n ? partialChars : -1);
    }
    if (r != 0) return c.Descending ? -r : r;
  }
  return 0;
}

// A full value against a kept prefix that the stored value may continue past.
int TORBRecordKeyRef::ComparePrefix(const Column& c, const uint8_t* full, const uint8_t* kept, int partialChars) const {
  // A wide prefix drops a trailing high surrogate, which is half of a cut pair. A narrow prefix
  // drops a split UTF-8 character.
  std::string xs, ps;
  std::string_view x, p;
  if (IsWideStorage(c.Type)) {
    xs = Utf16ToUtf8(Wide(full, c.MemSize));
    std::u16string w(reinterpret_cast<const char16_t*>(kept), reinterpret_cast<const char16_t*>(kept) + c.Kept / 2);
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    ps = Utf16ToUtf8(w);
    x = xs;
    p = ps;
  } else {
    x = Narrow(full, c.MemSize);
    p = Utf8Truncate(std::string_view(reinterpret_cast<const char*>(kept), c.Kept), c.Kept);
  }
  if (partialChars >= 0) {
    // Enough known characters: the prefix alone answers.
    if (static_cast<int>(Utf8Length(p)) >= partialChars + 1)
      return TORBCollation::Current().Compare(FirstChars(x, partialChars), FirstChars(p, partialChars),
                                              c.CaseInsensitive);
    return TORBBTreeSearch::kUndecided;
  }
  // Every stored value that starts with the kept bytes (less a character or
  // two at the cut, where contractions may reach across) compares the same
  // way with x when the primary weights already differ within the prefix.
  const int r = TORBCollation::Current().CompareWithPrefix(x, DropChars(p, 2));
  // CompareWithPrefix's value 2 is mapped to kUndecided.
  return r == 2 ? TORBBTreeSearch::kUndecided : r;
}

int TORBRecordKeyRef::CompareFullToStored(const uint8_t* full, const uint8_t* stored, int columns,
                                          int partialChars) const {
  // Compares a search's full key with an entry's stored key column by column, with the same NULL,
  // descending and partialChars rules as CompareFull.
  const size_t n = columns < 0 ? cols_.size() : std::min(cols_.size(), static_cast<size_t>(columns));
  for (size_t i = 0; i < n; ++i) {
    const Column& c = cols_[i];
    const uint8_t* pa = full + c.FullOffset;
    const uint8_t* pb = stored + c.StoredOffset;
    const int partial = i + 1 == n ? partialChars : -1;
    int r;
    if (pa[0] || pb[0]) {
      r = pa[0] && pb[0] ? 0 : pa[0] ? -1 : 1;
    } else if (!c.Truncated) {
      r = CompareValues(c, pa + 1, c.MemSize, pb + 1, c.MemSize, partial);
    } else {
      // A cut column is whole when Kept reaches MemSize, or when the string read from the kept
      // bytes is shorter than them, which means a terminator lies inside.
      const bool whole = c.Kept == c.MemSize || (IsWideStorage(c.Type) ? Wide(pb + 1, c.Kept).size() < c.Kept / 2
                                                                        : Narrow(pb + 1, c.Kept).size() < c.Kept);
      if (whole) {
        r = CompareValues(c, pa + 1, c.MemSize, pb + 1, c.Kept, partial);
      } else {
        r = ComparePrefix(c, pa + 1, pb + 1, partial);
        // kUndecided is returned at once, with no descending negation, so it reaches the tree
        // unchanged.
        if (r == TORBBTreeSearch::kUndecided) return r;
      }
    }
    if (r != 0) return c.Descending ? -r : r;
  }
  return 0;
}

int TORBRecordKeySearch::Compare(const uint8_t* stored, const uint8_t* payload) {
  // An undecided result stays undecided in nodes, where payload is null. In a leaf the entry's
  // record is read through its payload's record id, and the full keys are compared.
  const int c = ref_.CompareFullToStored(full_, stored, columns_, partial_);
  if (c != kUndecided || payload == nullptr) return c;
  return ref_.CompareFull(full_, EntryFullKey(payload).data(), columns_, partial_);
}

const std::vector<uint8_t>& TORBRecordKeySearch::EntryFullKey(const uint8_t* payload) {
  // Error 20170 is thrown when there is no reader or the read fails. The returned reference points
  // at entryFull_, which the next call overwrites.
  if (!reader_ || !reader_->ReadIndexedRecord(session_, ReadRecordID(payload), record_))
    throw EORBException("Cannot retreive record for index", 20170);
  entryFull_ = ref_.FullKey(record_.data());
  return entryFull_;
}

int TORBRecordKeySearch::CompareIdentity(const uint8_t* payload) {
  // Gives the sign of (search id - entry's record id), which orders entries whose keys are equal.
  return CompareRecordIDs(id_, ReadRecordID(payload));
}

}  // namespace orb
