// Field objects: typed reads and writes of the current record's values, with
// the conversions and checks of each field kind.
#include "orb/ORBFields.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "access/ORBDataSetErrors.h"
#include "orb/ORBDataSet.h"
#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "tables/ORBVariant.h"

namespace orb {

namespace {

// Memo storage counts as text here, but other BLOB storage does not, so readers parse memo
// contents the same way they parse strings.
bool IsText(uint8_t t) { return IsStringStorage(t) || t == stMemo || t == stWideMemo; }

// Accepts only the whole text as a base-10 number. Empty text and leading whitespace, which
// strtoll would otherwise skip, are rejected, as are trailing characters and ERANGE overflow. For
// example, "12" parses, while " 12", "12 " and "12a" fail.
bool ParseInt(std::string_view text, int64_t& out) {
  const std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end || errno == ERANGE) return false;
  out = v;
  return true;
}

// Applies the same whole-text rule as ParseInt and also rejects non-finite results, so "inf",
// "nan" and "1e400" (which overflows to infinity) all fail.
bool ParseReal(std::string_view text, double& out) {
  const std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Compares after upper-casing with the current collation, so "true", "True" and "1" give true,
// "false" and "0" give false, and anything else fails.
bool ParseBool(std::string_view text, bool& out) {
  const std::string up = TORBCollation::Current().Upper(text);
  if (up == "TRUE" || up == "1") return out = true, true;
  if (up == "FALSE" || up == "0") return out = false, true;
  return false;
}

[[noreturn]] void InvalidInteger(std::string_view s) {
  throw EORBException::Fmt(dserr::InvalidInteger, "'%s' is not a valid integer value", std::string(s));
}
[[noreturn]] void InvalidFloat(std::string_view s) {
  throw EORBException::Fmt(dserr::InvalidFloat, "'%s' is not a valid floating point value", std::string(s));
}
[[noreturn]] void InvalidBoolean(std::string_view s) {
  throw EORBException::Fmt(dserr::InvalidBoolean, "'%s' is not a valid boolean value", std::string(s));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Several field types share one storage type: AutoInc with Integer, BCD with Float, and Guid with
// stChar. ftUnknown yields stNone.
uint8_t StorageTypeOfField(TFieldType t) {
  switch (t) {
    case TFieldType::ftString: return stString;
    case TFieldType::ftWideString: return stWideString;
    case TFieldType::ftSmallint: return stSmallInt;
    case TFieldType::ftInteger: case TFieldType::ftAutoInc: return stInteger;
    case TFieldType::ftWord: return stWord;
    case TFieldType::ftLargeint: return stLargeInt;
    case TFieldType::ftFloat: case TFieldType::ftBCD: return stFloat;
    case TFieldType::ftCurrency: return stCurrency;
    case TFieldType::ftBoolean: return stLogical;
    case TFieldType::ftDate: return stDate;
    case TFieldType::ftTime: return stTime;
    case TFieldType::ftDateTime: return stDateTime;
    case TFieldType::ftMemo: return stMemo;
    case TFieldType::ftWideMemo: return stWideMemo;
    case TFieldType::ftBlob: return stBlob;
    case TFieldType::ftGuid: return stChar;
    case TFieldType::ftUnknown: break;
  }
  return stNone;
}

// ---- TField ----------------------------------------------------------------

TField::TField(TDataSet& dataSet, TFieldType type, std::string name, int32_t size)
    : dataSet_(&dataSet), dataType_(type), fieldName_(std::move(name)), size_(size) {}

TField::~TField() = default;

// This setter and the two that follow it throw DataSetOpen while the dataset is active, so a
// field's layout can change only while the dataset is closed.
void TField::SetFieldKind(TFieldKind k) {
  if (dataSet_->Active()) throw EORBException("Cannot perform this operation on an open dataset", dserr::DataSetOpen);
  kind_ = k;
}

void TField::SetFieldName(std::string name) {
  if (dataSet_->Active()) throw EORBException("Cannot perform this operation on an open dataset", dserr::DataSetOpen);
  fieldName_ = std::move(name);
}

void TField::SetSize(int32_t size) {
  if (dataSet_->Active()) throw EORBException("Cannot perform this operation on an open dataset", dserr::DataSetOpen);
  size_ = size;
}

bool TField::GetValue(TORBVariant& out) const { return dataSet_->ReadFieldValue(*this, out); }
bool TField::GetText(bool wholeBytes, std::string& out, bool& isNull) const {
  return dataSet_->ReadFieldText(*this, wholeBytes, out, isNull);
}

void TField::StoreValue(const TORBVariant* v) { dataSet_->WriteFieldValue(*this, v); }

void TField::AccessError(const char* typeName) const {
  throw EORBException::Fmt(dserr::FieldAccess, "Cannot access field '%s' as type %s", fieldName_, typeName);
}

// A false return from GetValue means null. The result is then a null typed with this field's
// storage type rather than an untyped empty variant.
TORBVariant TField::Value() const {
  TORBVariant v;
  if (!GetValue(v)) v.SetNull(StorageType());
  return v;
}

TORBVariant TField::AsVariant() const { return Value(); }

// Tries the dataset's direct null test first. If the dataset cannot answer it, the value is read
// in full and a failed read counts as null.
bool TField::IsNull() const {
  bool isNull = false;
  if (dataSet_->ReadFieldIsNull(*this, isNull)) return isNull;
  TORBVariant v;
  return !GetValue(v);
}

// Prefers the dataset's own text rendering and falls back to the variant's conversion. A null
// gives an empty string on both paths.
std::string TField::AsString() const {
  std::string text;
  bool isNull = false;
  if (GetText(false, text, isNull)) return isNull ? std::string() : text;
  TORBVariant v;
  return GetValue(v) ? v.AsString() : std::string();
}

// A null gives 0. Text is parsed strictly and throws InvalidInteger on failure. Floating and
// currency values are rounded half away from zero, so 2.5 gives 3 and -2.5 gives -3. BLOB and time
// storage are refused, and everything else uses the variant's own conversion.
int64_t TField::AsLargeInt() const {
  TORBVariant v;
  if (!GetValue(v)) return 0;
  if (IsText(v.DataType())) {
    int64_t x;
    const std::string s = v.AsString();
    if (!ParseInt(s, x)) InvalidInteger(s);
    return x;
  }
  if (IsBlobStorage(v.DataType()) || v.DataType() == stTime) AccessError("Integer");
  if (v.DataType() == stSingle || v.DataType() == stFloat || v.DataType() == stExtended || v.DataType() == stCurrency)
    return std::llround(static_cast<double>(v.AsExtended()));
  return v.AsLargeInt();
}

// Widens through AsLargeInt and then range-checks, so a stored 3000000000 throws OutOfRange
// instead of wrapping.
int32_t TField::AsInteger() const {
  const int64_t x = AsLargeInt();
  if (x < INT32_MIN || x > INT32_MAX)
    throw EORBException::Fmt(dserr::OutOfRange, "%d is not a valid value for field '%s'. The allowed range is %d to %d", x,
                             fieldName_, INT32_MIN, INT32_MAX);
  return static_cast<int32_t>(x);
}

double TField::AsFloat() const {
  TORBVariant v;
  if (!GetValue(v)) return 0;
  if (IsText(v.DataType())) {
    double x;
    const std::string s = v.AsString();
    if (!ParseReal(s, x)) InvalidFloat(s);
    return x;
  }
  if (IsBlobStorage(v.DataType())) AccessError("Float");
  return static_cast<double>(v.AsExtended());
}

// A null gives 0, and BLOB and logical storage are refused. Text is cast in place, so the original
// text is saved in s beforehand so that the InvalidDateTime message can quote it.
double TField::AsDateTime() const {
  TORBVariant v;
  if (!GetValue(v)) return 0;
  if (IsBlobStorage(v.DataType()) || v.DataType() == stLogical) AccessError("DateTime");
  if (IsText(v.DataType())) {
    const std::string s = v.AsString();
    try {
      v.CastTo(stDateTime);
    } catch (const EORBException&) {
      throw EORBException::Fmt(dserr::InvalidDateTime, "'%s' is not a valid date and time", s);
    }
  }
  return static_cast<double>(v.AsDateTimeValue());
}

// A null gives false. Text must be one of the forms ParseBool accepts. BLOB and date/time storage
// are refused, and numbers go through the variant's conversion.
bool TField::AsBoolean() const {
  TORBVariant v;
  if (!GetValue(v)) return false;
  if (IsText(v.DataType())) {
    bool b;
    const std::string s = v.AsString();
    if (!ParseBool(s, b)) InvalidBoolean(s);
    return b;
  }
  if (IsBlobStorage(v.DataType()) || IsDateTimeStorage(v.DataType())) AccessError("Boolean");
  return v.AsBoolean();
}

// Every typed setter ends here. A null clears the value. Any other value is copied, passed through
// the field class's Convert (which may throw before anything is stored) and then written.
void TField::SetAsVariant(const TORBVariant& v) {
  if (v.IsNull()) {
    StoreValue(nullptr);
    return;
  }
  TORBVariant c = v;
  Convert(c);
  StoreValue(&c);
}

void TField::SetAsString(std::string_view s) {
  TORBVariant v;
  v.SetString(s);
  SetAsVariant(v);
}

void TField::SetAsLargeInt(int64_t x) {
  TORBVariant v;
  v.SetInteger(x, stLargeInt);
  SetAsVariant(v);
}

void TField::SetAsFloat(double x) {
  TORBVariant v;
  v.SetFloat(x, stFloat);
  SetAsVariant(v);
}

// Hands over a plain float; this field's Convert decides how it becomes date or time storage.
void TField::SetAsDateTime(double x) {
  TORBVariant v;
  v.SetFloat(x, stFloat);
  SetAsVariant(v);
}

void TField::SetAsBoolean(bool b) {
  TORBVariant v;
  v.SetBoolean(b);
  SetAsVariant(v);
}

void TField::Clear() { StoreValue(nullptr); }

// A null source stays null. Any other value goes through this field's own conversion, so the
// source's type must be acceptable to this field.
void TField::Assign(const TField& other) {
  TORBVariant v;
  if (!other.GetValue(v)) StoreValue(nullptr);
  else SetAsVariant(v);
}

// Default conversion: text bound for non-text storage is first parsed by the virtual ParseText,
// then the value is cast to the storage type.
void TField::Convert(TORBVariant& v) const {
  if (IsText(v.DataType()) && !IsText(StorageType())) {
    TORBVariant parsed;
    ParseText(v.AsString(), parsed);
    v = std::move(parsed);
  }
  v.CastTo(StorageType());
}

void TField::ParseText(std::string_view text, TORBVariant& out) const {
  out.SetString(text);
  out.CastTo(StorageType());
}

// ---- Strings ---------------------------------------------------------------

void TStringField::Convert(TORBVariant& v) const {
  // Non-text BLOB values are refused. Size counts UTF-8 characters. For example, with Size 2,
  // "añb" (bytes a, C3, B1, b) stops at i = 3 and keeps "añ".
  if (IsBlobStorage(v.DataType()) && !IsText(v.DataType())) AccessError("String");
  std::string s = v.AsString();
  if (Size() > 0) {
    // Size counts characters: skip Size lead bytes, never stopping inside one.
    size_t i = 0;
    for (int32_t chars = 0; i < s.size() && chars < Size(); ++chars) {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    s.resize(i);
  }
  v.SetString(s, StorageType());
}

void TWideStringField::Convert(TORBVariant& v) const {
  if (IsBlobStorage(v.DataType()) && !IsText(v.DataType())) AccessError("WideString");
  std::u16string w = v.AsWideString();
  // Size counts UTF-16 units. If the last kept unit would be a high surrogate, the cut moves one
  // unit earlier so the pair is not split. For example, Size 3 with a surrogate pair in units 3
  // and 4 keeps 2 units.
  if (Size() > 0 && w.size() > static_cast<size_t>(Size())) {
    size_t cut = static_cast<size_t>(Size());
    if (w[cut - 1] >= 0xD800 && w[cut - 1] <= 0xDBFF) --cut;
    w.resize(cut);
  }
  v.SetWideString(w, StorageType());
}

// Accepts a 36-character form by adding braces. It then requires 38 characters with braces at both
// ends, hyphens at indexes 9, 14, 19 and 24, and hex digits everywhere else, and stores the result
// upper-cased.
void TGuidField::Convert(TORBVariant& v) const {
  std::string s = v.AsString();
  if (s.size() == 36) s = "{" + s + "}";
  bool ok = s.size() == 38 && s.front() == '{' && s.back() == '}';
  for (size_t i = 1; ok && i < 37; ++i) ok = (i == 9 || i == 14 || i == 19 || i == 24) ? s[i] == '-' : IsHex(s[i]);
  if (!ok) throw EORBException::Fmt(dserr::InvalidGuid, "'%s' is not a valid GUID value", v.AsString());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  v.SetString(s, StorageType());
}

// ---- Numbers ---------------------------------------------------------------

void TIntegerField::ParseText(std::string_view text, TORBVariant& out) const {
  // Always yields stLargeInt; Convert applies the field's own range afterwards.
  int64_t x;
  if (!ParseInt(text, x)) InvalidInteger(text);
  out.SetInteger(x, stLargeInt);
}

void TIntegerField::Convert(TORBVariant& v) const {
  const uint8_t t = v.DataType();
  int64_t x;
  if (IsText(t)) {
    TORBVariant p;
    ParseText(v.AsString(), p);
    x = p.AsLargeInt();
  } else if (t == stSingle || t == stFloat || t == stExtended || t == stCurrency) {
    // Rounds, then bounds the value to [-2^63, 2^63). A NaN fails every comparison, so the negated
    // test also sends it to InvalidInteger.
    const long double d = std::round(v.AsExtended());
    if (!(d >= -9.2233720368547758e18L && d < 9.2233720368547758e18L)) InvalidInteger(v.AsString());
    x = static_cast<int64_t>(d);
  } else if (IsBlobStorage(t) || IsDateTimeStorage(t)) {
    // AccessError always throws, so x is never read uninitialized on this branch.
    AccessError("Integer");
  } else {
    x = v.AsLargeInt();
  }
  int64_t lo, hi;
  // The bounds come from this field's storage type, so for example 70000 written to a
  // small-integer field throws OutOfRange.
  IntegerRange(StorageType(), &lo, &hi);
  if (x < lo || x > hi)
    throw EORBException::Fmt(dserr::OutOfRange, "%d is not a valid value for field '%s'. The allowed range is %d to %d", x,
                             FieldName(), lo, hi);
  v.SetInteger(x, StorageType());
}

void TFloatField::ParseText(std::string_view text, TORBVariant& out) const {
  double x;
  if (!ParseReal(text, x)) InvalidFloat(text);
  out.SetFloat(x, stFloat);
}

// Text is parsed strictly and BLOBs are refused. Every remaining value is then stored as a float
// of this field's storage type.
void TFloatField::Convert(TORBVariant& v) const {
  const uint8_t t = v.DataType();
  if (IsText(t)) {
    TORBVariant p;
    ParseText(v.AsString(), p);
    v = std::move(p);
  } else if (IsBlobStorage(t)) {
    AccessError("Float");
  }
  v.SetFloat(v.AsExtended(), StorageType());
}

void TBCDField::Convert(TORBVariant& v) const {
  TFloatField::Convert(v);
  // Size is the number of decimal places. With Size 2, 3.14159 becomes 314.159, rounds to 314, and
  // is stored as 3.14.
  const long double scale = std::pow(10.0L, Size());
  v.SetFloat(std::round(v.AsExtended() * scale) / scale, StorageType());
}

std::string TBCDField::AsString() const {
  TORBVariant v;
  if (!GetValue(v)) return {};
  char buf[64];
  // Prints exactly Size decimals, so with Size 4 the value 2.5 reads "2.5000". A null gives an
  // empty string.
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(Size()), static_cast<double>(v.AsExtended()));
  return buf;
}

// ---- Booleans, dates and times ---------------------------------------------

void TBooleanField::ParseText(std::string_view text, TORBVariant& out) const {
  bool b;
  if (!ParseBool(text, b)) InvalidBoolean(text);
  out.SetBoolean(b);
}

// Text is parsed as in ParseBool, BLOB and date/time values are refused, and any other non-logical
// value becomes true when it is nonzero. A logical value is left unchanged.
void TBooleanField::Convert(TORBVariant& v) const {
  const uint8_t t = v.DataType();
  if (IsText(t)) {
    TORBVariant p;
    ParseText(v.AsString(), p);
    v = std::move(p);
  } else if (IsBlobStorage(t) || IsDateTimeStorage(t)) {
    AccessError("Boolean");
  } else if (t != stLogical) {
    v.SetBoolean(v.AsExtended() != 0);
  }
}

void TDateTimeField::ParseText(std::string_view text, TORBVariant& out) const {
  out.SetString(text);
  try {
    // A failed cast is rethrown with the message for a date, a time or a date and time, chosen by
    // this field's storage type.
    out.CastTo(StorageType());
  } catch (const EORBException&) {
    const std::string s(text);
    switch (StorageType()) {
      case stDate: throw EORBException::Fmt(dserr::InvalidDate, "'%s' is not a valid date", s);
      case stTime: throw EORBException::Fmt(dserr::InvalidTime, "'%s' is not a valid time", s);
      default: throw EORBException::Fmt(dserr::InvalidDateTime, "'%s' is not a valid date and time", s);
    }
  }
}

void TDateTimeField::Convert(TORBVariant& v) const {
  const uint8_t t = v.DataType();
  if (IsBlobStorage(t) || t == stLogical) AccessError("DateTime");
  if (IsText(t)) {
    TORBVariant p;
    ParseText(v.AsString(), p);
    v = std::move(p);
    // ParseText has already cast the value to the storage type, so the cast below is skipped.
    return;
  }
  v.CastTo(StorageType());
}

// ---- BLOBs -----------------------------------------------------------------

void TBlobField::Convert(TORBVariant& v) const {
  const uint8_t t = v.DataType();
  // Memo storage accepts text or BLOB values and keeps their raw bytes as a string of the memo
  // storage type.
  if (StorageType() == stMemo || StorageType() == stWideMemo) {
    if (!IsText(t) && !IsBlobStorage(t)) AccessError("Memo");
    const std::string s = IsText(t) ? v.TextBytes() : [&] {
      const std::vector<uint8_t> b = v.AsBytes();
      return std::string(b.begin(), b.end());
    }();
    v.SetString(s, StorageType());
    return;
  }
  // For other BLOBs, text contributes its raw bytes and only blob, bytes and var-bytes values are
  // copied; anything else is refused.
  if (IsText(t)) {
    const std::string s = v.TextBytes();
    v.SetBytes(s.data(), s.size(), StorageType());
  } else if (t == stBlob || t == stBytes || t == stVarBytes) {
    const std::vector<uint8_t> b = v.AsBytes();
    v.SetBytes(b.data(), b.size(), StorageType());
  } else {
    AccessError("Blob");
  }
}

std::string TBlobField::AsString() const {
  std::string bytes;
  bool isNull = false;
  // Asks for whole bytes, so binary content is returned unaltered. It falls back to the variant's
  // text bytes or byte array.
  if (GetText(true, bytes, isNull)) return isNull ? std::string() : bytes;
  TORBVariant v;
  if (!GetValue(v)) return {};
  if (IsText(v.DataType())) return v.TextBytes();
  const std::vector<uint8_t> b = v.AsBytes();
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> TBlobField::AsBytes() const {
  TORBVariant v;
  if (!GetValue(v)) return {};
  if (IsText(v.DataType())) {
    const std::string s = v.TextBytes();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  return v.AsBytes();
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& bytes) {
  // An empty array is stored as null, so after writing, an empty BLOB cannot be told from a null
  // one.
  if (bytes.empty()) {
    StoreValue(nullptr);
    return;
  }
  TORBVariant v;
  v.SetBytes(bytes.data(), bytes.size(), stBlob);
  SetAsVariant(v);
}

std::unique_ptr<TField> CreateFieldOfType(TDataSet& ds, TFieldType type, std::string name, int32_t size) {
  std::unique_ptr<TField> f;
  switch (type) {
    case TFieldType::ftString: f = std::make_unique<TStringField>(ds, std::move(name), size); break;
    case TFieldType::ftWideString: f = std::make_unique<TWideStringField>(ds, std::move(name), size); break;
    case TFieldType::ftSmallint: f = std::make_unique<TSmallintField>(ds, std::move(name)); break;
    case TFieldType::ftInteger: f = std::make_unique<TIntegerField>(ds, std::move(name)); break;
    case TFieldType::ftWord: f = std::make_unique<TWordField>(ds, std::move(name)); break;
    case TFieldType::ftLargeint: f = std::make_unique<TLargeintField>(ds, std::move(name)); break;
    case TFieldType::ftAutoInc: f = std::make_unique<TAutoIncField>(ds, std::move(name)); break;
    case TFieldType::ftFloat: f = std::make_unique<TFloatField>(ds, std::move(name)); break;
    case TFieldType::ftCurrency: f = std::make_unique<TCurrencyField>(ds, std::move(name)); break;
    // A BCD field without a positive size defaults to 4 decimal places.
    case TFieldType::ftBCD: f = std::make_unique<TBCDField>(ds, std::move(name), size > 0 ? size : 4); break;
    case TFieldType::ftBoolean: f = std::make_unique<TBooleanField>(ds, std::move(name)); break;
    case TFieldType::ftDate: f = std::make_unique<TDateField>(ds, std::move(name)); break;
    case TFieldType::ftTime: f = std::make_unique<TTimeField>(ds, std::move(name)); break;
    case TFieldType::ftDateTime: f = std::make_unique<TDateTimeField>(ds, std::move(name)); break;
    // Both memo kinds become a TMemoField. Only string types and BCD take size from the caller.
    case TFieldType::ftMemo: case TFieldType::ftWideMemo: f = std::make_unique<TMemoField>(ds, std::move(name)); break;
    case TFieldType::ftBlob: f = std::make_unique<TBlobField>(ds, std::move(name)); break;
    case TFieldType::ftGuid: f = std::make_unique<TGuidField>(ds, std::move(name)); break;
    case TFieldType::ftUnknown:
      throw EORBException::Fmt(dserr::UnsupportedFieldType, "Field '%s' is of an unsupported type", name);
  }
  return f;
}

}  // namespace orb
