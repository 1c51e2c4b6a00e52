// Expression nodes that compute values: arithmetic and numeric functions,
// string and date functions, CAST, CASE/COALESCE, aggregates and the rest.
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "expr/ORBExprNodes.h"
#include "expr/ORBLexer.h"
#include "orb/ORBExcept.h"
#include "orb/ORBText.h"

namespace orb {

namespace {

// Text covers the string storages and both memo kinds; IsWideType marks the values whose results
// SetText stores back as UTF-16.
bool IsTextType(uint8_t t) { return IsStringStorage(t) || t == stMemo || t == stWideMemo; }
bool IsWideType(uint8_t t) { return IsWideStorage(t) || t == stWideMemo; }
// Relies on the integer storage codes being contiguous from stShortInt to stCardinal, so any type
// in that range counts as an integer.
bool IsIntegerType(uint8_t t) { return t >= stShortInt && t <= stCardinal; }

// g_clock, guarded by g_clockLock, replaces the system clock for NOW, CURRENT_DATE and
// CURRENT_TIME when set; an empty clock means local wall time.
std::mutex g_clockLock;
TORBDateClock g_clock;

// Shared error 31239 for bad numeric arguments, such as a non-positive integer RAND bound, ROUND
// digits beyond 18 or a non-finite result.
[[noreturn]] void BadArgument(uint8_t op) {
  throw EORBException::Fmt(31239, "Invalid argument for numeric function '%s'", OperatorName(op));
}

// Rounds to a whole number by one of the nine modes, in reserved word order
// HALFEVEN, HALFPOS, HALFNEG, HALFDOWN, HALFUP, RNDNEG, RNDPOS, RNDDOWN, RNDUP.
long double RoundWhole(long double x, uint8_t mode) {
  // fl and frac split x so that ties can be told apart: frac is exactly 0.5 only for a halfway
  // value. Example for -2.5: fl is -3 and frac 0.5, so mode 0 gives -2, mode 1 gives -2, mode 2
  // gives -3, mode 3 truncates to -2 and mode 4 gives -3.
  const long double fl = std::floor(x), frac = x - fl;
  switch (mode) {
    case 0:  // ties to even
      if (frac != 0.5L) return std::round(x);
      // At a tie the even neighbour is fl when fl is even, else fl + 1; fmod of a negative odd fl
      // is -1, which is not 0, so an fl of -3 moves to -2.
      return std::fmod(fl, 2.0L) == 0 ? fl : fl + 1;
    case 1: return frac >= 0.5L ? fl + 1 : fl;                    // ties towards +infinity
    case 2: return frac > 0.5L ? fl + 1 : fl;                     // ties towards -infinity
    case 3: return frac == 0.5L ? std::trunc(x) : std::round(x);  // ties towards zero
    case 4: return std::round(x);                                 // ties away from zero
    case 5: return std::floor(x);
    case 6: return std::ceil(x);
    case 7: return std::trunc(x);
    default: return x < 0 ? std::floor(x) : std::ceil(x);  // away from zero
  }
}

// Day number and milliseconds of a date, time or date-time value.
void DateParts(const TORBVariant& v, int32_t* day, int32_t* ms) {
  // Dates carry no time part (ms 0) and bare times are placed on kDateTimeEpochDay; every other
  // type is first cast to a date-time.
  switch (v.DataType()) {
    case stDate: *day = v.AsDate(); *ms = 0; return;
    case stTime: *day = kDateTimeEpochDay; *ms = v.AsTime(); return;
    default: {
      TORBVariant c = v;
      c.CastTo(stDateTime);
      // The cast value's raw data holds the day number in its first four bytes and the
      // milliseconds in the next four, read with memcpy so no aligned access is needed.
      std::memcpy(day, c.Data(), 4);
      std::memcpy(ms, c.Data() + 4, 4);
    }
  }
}

// Text width of a value of a type, for a CAST to a string without a size.
int32_t TextWidth(uint8_t t, int32_t sourceSize) {
  // Numeric, date and logical types get a fixed width; character, blob and byte types keep their
  // source size and memos get 4096, the same cap GetValue applies to unsized text casts. Any other
  // type raises 31223.
  switch (t) {
    case stShortInt: return 4;
    case stSmallInt: return 6;
    case stInteger: return 11;
    case stLargeInt: return 20;
    case stByte: return 3;
    case stWord: return 5;
    case stCardinal: return 10;
    case stSingle: case stFloat: case stExtended: case stDate: case stTime: case stDateTime: return 26;
    case stLogical: return 5;
    case stCurrency: return 21;
    case stMemo: case stWideMemo: return 4096;
    case stChar: case stWideChar: case stString: case stWideString: case stBlob: case stBytes: case stVarBytes:
      return sourceSize;
    default: throw EORBException::Fmt(31223, "Unsupported data type '%s'", StorageTypeName(t));
  }
}

std::string TrimText(std::string s, bool left, bool right) {
  // Every byte up to and including space counts as blank, so tabs, newlines and other control
  // bytes are trimmed too; bytes of multi-byte UTF-8 sequences are never blank.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && blank(s[b])) ++b;
  if (right)
    while (e > b && blank(s[e - 1])) --e;
  // When every byte is blank, b meets e and an empty string comes back.
  return s.substr(b, e - b);
}

// Byte offset of the character at a 0-based character index (size() past the end).
size_t CharOffset(std::string_view s, int64_t index) {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) after each lead byte.
  // Example: for "éta" (bytes C3 A9 74 61) index 1 gives offset 2; an index past the end stops at
  // size().
  size_t i = 0;
  for (int64_t n = 0; n < index && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

void SetText(TORBVariant& v, const std::string& s, bool wide) {
  // Wide results are converted from UTF-8 to UTF-16, so callers always build the text as UTF-8
  // first.
  if (wide) v.SetWideString(Utf8ToUtf16(s));
  else v.SetString(s);
}

}  // namespace

void SetExpressionClock(TORBDateClock clock) {
  // Installing or clearing the clock takes the same lock as reading it, so a clock is never
  // replaced while a call into it runs.
  std::lock_guard<std::mutex> g(g_clockLock);
  g_clock = std::move(clock);
}

void ReadExpressionClock(int32_t* day, int32_t* ms) {
  {
    std::lock_guard<std::mutex> g(g_clockLock);
    // The installed clock is called while the lock is held and fills day and ms itself.
    if (g_clock) return g_clock(day, ms);
  }
  // Without a clock, local wall time is used; a leap second (tm_sec 60) is clamped to 59 so ms
  // stays within the day.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  *day = DayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  *ms = ((tm.tm_hour * 60 + tm.tm_min) * 60 + std::min(tm.tm_sec, 59)) * 1000;
}

// ---- arithmetic ----

uint8_t TORBExprNodeArithmetic::GetDataType() const {
  // SUM, * and / take the common type of their operands from the base class; unary numeric
  // functions keep a numeric argument's type; SIGN is an integer and every other function is a
  // float.
  switch (Operator) {
    case opSum: case opMultiply: case opDivide: return TORBExprNode::GetDataType();
    case opNegate: case opAbs: case opCeil: case opFloor: case opRand: {
      const uint8_t t = Child(0)->GetDataType();
      return IsNumericStorage(t) ? t : stFloat;
    }
    case opSign: return stInteger;
    default: return stFloat;
  }
}

const TORBVariant& TORBExprNodeArithmetic::GetValue() {
  switch (Operator) {
    case opSum: {
      // Negative[i] marks an operand written after a minus sign, so a - b + c is one node with
      // flags false, true, false.
      Value = Child(0)->GetValue();
      if (Negative[0]) Value.Negate();
      for (size_t i = 1; i < Children.size(); ++i) {
        const TORBVariant& t = Child(i)->GetValue();
        // A text on either side turns the step into concatenation through Add; between non-texts a
        // NULL on either side makes the running result a NULL carrying the first NULL's type.
        const bool text = IsTextType(Value.DataType()) || IsTextType(t.DataType());
        if (!text && (Value.IsNull() || t.IsNull())) {
          // NULL in arithmetic gives NULL, whatever type the NULL carries.
          Value.SetNull(Value.IsNull() ? Value.DataType() : t.DataType());
        } else if (Negative[i]) {
          Value.Subtract(t);
        } else {
          Value.Add(t);  // concatenates texts; a NULL text counts as empty
        }
      }
      return Value;
    }
    case opNegate:
      Value = Child(0)->GetValue();
      Value.Negate();
      return Value;
    case opMultiply: case opDivide: {
      Value = Child(0)->GetValue();
      const TORBVariant& r = Child(1)->GetValue();
      if (Operator == opMultiply) Value.Multiply(r);
      else Value.Divide(r);
      return Value;
    }
    default: break;
  }
  const TORBVariant& a = Child(0)->GetValue();
  // Any NULL argument gives a NULL of the result type, except ROUND's digit count, where a NULL
  // means zero digits.
  if (a.IsNull() || (Children.size() > 1 && Operator != opRound && Child(1)->GetValue().IsNull())) {
    Value.SetNull(GetDataType());
    return Value;
  }
  const uint8_t t = a.DataType();
  // Logical and text arguments are accepted and turned into numbers through AsExtended; other
  // non-numeric types raise 31108.
  if (!IsNumericStorage(t) && t != stLogical && !IsTextType(t))
    throw EORBException::Fmt(31108, "Not numeric argument in numeric operator '%s'", OperatorName(Operator));
  // ABS, SIGN, CEIL and FLOOR of an integer are exact, with no detour through long double, and
  // keep the argument's type; CEIL and FLOOR return it unchanged.
  if (IsIntegerType(t) && (Operator == opAbs || Operator == opSign || Operator == opCeil || Operator == opFloor)) {
    const int64_t v = a.AsLargeInt();
    if (Operator == opSign) Value.SetInteger(v > 0 ? 1 : v < 0 ? -1 : 0, stInteger);
    else if (Operator == opAbs && v < 0) (Value = a).Negate();
    else Value = a;
    return Value;
  }
  const long double x = a.AsExtended();
  long double r = 0;
  switch (Operator) {
    case opAbs: r = std::fabs(x); break;
    case opAcos: r = std::acos(x); break;
    case opAsin: r = std::asin(x); break;
    case opAtan: r = std::atan(x); break;
    case opCeil: r = std::ceil(x); break;
    case opCos: r = std::cos(x); break;
    case opExp: r = std::exp(x); break;
    case opFloor: r = std::floor(x); break;
    case opLog: r = x > 0 ? std::log(x) : NAN; break;
    case opPower: r = std::pow(x, Child(1)->GetValue().AsExtended()); break;
    // SIGN of a non-integer returns at once, so it stays an integer and skips the finiteness
    // check.
    case opSign: Value.SetInteger(x > 0 ? 1 : x < 0 ? -1 : 0, stInteger); return Value;
    case opSin: r = std::sin(x); break;
    case opSqr: r = x * x; break;
    case opSqrt: r = x >= 0 ? std::sqrt(x) : NAN; break;
    case opRand: {
      // One generator per thread, seeded once from random_device, so threads never share generator
      // state.
      thread_local std::mt19937_64 gen{std::random_device{}()};
      // An integer bound n gives a value from 0 to n-1 of the argument's type; zero or a negative
      // bound raises 31239. A non-integer bound x gives a float between 0 and x.
      if (IsIntegerType(t)) {
        const int64_t n = a.AsLargeInt();
        if (n <= 0) BadArgument(Operator);
        Value.SetInteger(static_cast<int64_t>(gen() % static_cast<uint64_t>(n)), t);
        return Value;
      }
      r = std::uniform_real_distribution<double>(0.0, 1.0)(gen) * static_cast<double>(x);
      break;
    }
    case opRound: {
      int64_t digits = 0;
      if (Children.size() > 1 && !Child(1)->GetValue().IsNull()) digits = Child(1)->GetValue().AsLargeInt();
      // Digits must lie within -18..18; scale is 10^digits, x is scaled, rounded whole by
      // RoundMode and scaled back. Example: ROUND(2.5) with no digits has scale 1 and gives 2
      // under HALFEVEN but 3 under HALFUP.
      if (digits < -18 || digits > 18) BadArgument(Operator);
      const long double scale = std::pow(10.0L, static_cast<long double>(digits));
      r = RoundWhole(x * scale, RoundMode) / scale;
      // For an integer argument the result goes back to that type through a large integer when it
      // is finite and below about 9.2e18, near the int64_t limit; otherwise it falls through as a
      // float.
      if (IsIntegerType(t) && std::isfinite(r) && std::fabs(r) < 9.2e18L) {
        Value.SetInteger(static_cast<int64_t>(r), stLargeInt);
        Value.CastTo(t);
        return Value;
      }
      break;
    }
    default: throw EORBException::Fmt(31234, "Unknown operator: '%s'", OperatorName(Operator));
  }
  // NaN from LOG or SQRT of an out-of-range value, or any infinite result, raises 31239 rather
  // than storing a non-finite float.
  if (!std::isfinite(r)) BadArgument(Operator);
  Value.SetFloat(r, stFloat);
  return Value;
}

// ---- strings ----

uint8_t TORBExprNodeStringFunction::GetDataType() const {
  // LENGTH and POS give integers; concatenation is wide when any operand is wide; the other
  // functions keep a text argument's type and use stString otherwise.
  switch (Operator) {
    case opLength: case opPos: return stInteger;
    case opConcat:
      for (auto& c : Children)
        if (IsWideType(c->GetDataType())) return stWideString;
      return stString;
    default: {
      const uint8_t t = Child(0)->GetDataType();
      return IsTextType(t) ? t : stString;
    }
  }
}

int32_t TORBExprNodeStringFunction::GetDataSize() const {
  switch (Operator) {
    case opLength: case opPos: return 4;
    // The concatenation's size is the sum of its operands' sizes.
    case opConcat: {
      int32_t n = 0;
      for (auto& c : Children) n += c->GetDataSize();
      return n;
    }
    default: return Child(0)->GetDataSize();
  }
}

const TORBVariant& TORBExprNodeStringFunction::GetValue() {
  if (Operator == opConcat) {
    std::string s;
    bool wide = false;
    // A NULL operand adds nothing, so concatenation never yields NULL; a single wide operand makes
    // the whole result wide.
    for (auto& c : Children) {
      const TORBVariant& v = c->GetValue();
      wide |= IsWideType(v.DataType());
      if (!v.IsNull()) s += v.AsString();  // a NULL operand counts as empty
    }
    SetText(Value, s, wide);
    return Value;
  }
  const TORBVariant& a = Child(0)->GetValue();
  if (Operator == opLength) {
    // LENGTH counts UTF-8 characters, and LENGTH of NULL is 0 rather than NULL.
    Value.SetInteger(a.IsNull() ? 0 : static_cast<int64_t>(Utf8Length(a.AsString())), stInteger);
    return Value;
  }
  const bool wide = IsWideType(a.DataType());
  if (Operator == opPos) {
    const TORBVariant& b = Child(1)->GetValue();
    if (a.IsNull() || b.IsNull()) {
      Value.SetNull(stInteger);
      return Value;
    }
    // POS(sub, str) searches str for sub and returns the 1-based character position, or 0 when
    // absent. Example: POS('c', 'abc') finds byte 2 and gives 3.
    const std::string sub = a.AsString(), str = b.AsString();
    const size_t at = str.find(sub);
    Value.SetInteger(at == std::string::npos ? 0 : static_cast<int64_t>(Utf8Length(str.substr(0, at))) + 1, stInteger);
    return Value;
  }
  if (a.IsNull()) {
    // A NULL argument keeps its own type when that is a text type, so the NULL result is typed
    // like a non-NULL one.
    Value.SetNull(IsTextType(a.DataType()) ? a.DataType() : stString);
    return Value;
  }
  const TORBCollation& coll = TORBCollation::Current();
  if (Operator == opUpper || Operator == opLower) {
    // Filters map a field on every record: no copy of the argument, and a
    // result buffer that keeps its storage.
    std::string_view text;
    std::string copy;
    // ViewString gives a view of the stored text when it can; otherwise the text is converted into
    // copy, which lives until MapCase has finished.
    if (!a.ViewString(text)) text = copy = a.AsString();
    // mapped_ is a member reused between calls, so mapping a field on every record stops
    // allocating once its capacity suffices.
    coll.MapCase(text, Operator == opUpper, mapped_);
    SetText(Value, mapped_, wide);
    return Value;
  }
  const std::string s = a.AsString();
  switch (Operator) {
    case opTrim: SetText(Value, TrimText(s, true, true), wide); break;
    case opLTrim: SetText(Value, TrimText(s, true, false), wide); break;
    case opRTrim: SetText(Value, TrimText(s, false, true), wide); break;
    case opSubstring: {
      const TORBVariant& st = Child(1)->GetValue();
      const bool hasLen = Children.size() > 2;
      // A NULL start or length gives NULL of the argument's type.
      if (st.IsNull() || (hasLen && Child(2)->GetValue().IsNull())) {
        Value.SetNull(a.DataType());
        return Value;
      }
      int64_t start = st.AsLargeInt();
      // Without a length, INT64_MAX stands for "to the end" and is never reduced.
      int64_t len = hasLen ? Child(2)->GetValue().AsLargeInt() : INT64_MAX;
      if (len < 0) throw EORBException::Fmt(31239, "Invalid argument for numeric function '%s'", "SUBSTRING");
      // Positions before the first character use up length without taking any.
      if (start < 1) {
        // Example: SUBSTRING('abcdef', -1, 4) spends positions -1 and 0 before the text, leaving
        // length 2 from position 1, so the result is 'ab'.
        len = len == INT64_MAX ? len : std::max<int64_t>(0, len - (1 - start));
        start = 1;
      }
      // Positions are in characters: b is the byte offset of the start character, and the end is
      // found by counting len characters on from b; both stop at the end of the text.
      const size_t b = CharOffset(s, start - 1);
      const size_t e = len == INT64_MAX ? s.size() : b + CharOffset(std::string_view(s).substr(b), len);
      SetText(Value, s.substr(b, e - b), wide);
      break;
    }
    default: throw EORBException::Fmt(31234, "Unknown operator: '%s'", OperatorName(Operator));
  }
  return Value;
}

// ---- dates ----

bool TORBExprNodeDateFunction::IsConstant() const {
  // NOW, CURRENT_DATE and CURRENT_TIME change between evaluations and never count as constant, so
  // a comparison with them never becomes a scan condition.
  if (Operator == opNow || Operator == opCurrentDate || Operator == opCurrentTime) return false;
  return TORBExprNode::IsConstant();
}

uint8_t TORBExprNodeDateFunction::GetDataType() const {
  switch (Operator) {
    case opNow: return stDateTime;
    case opCurrentDate: return stDate;
    case opCurrentTime: return stTime;
    case opToDate:
      // A format with only date tokens gives a date and one with only time tokens a time; both or
      // neither give a date-time.
      if (Format.HasDateTokens() != Format.HasTimeTokens()) return Format.HasDateTokens() ? stDate : stTime;
      return stDateTime;
    case opToString: return stString;
    // EXTRACT falls to the default and is typed stWord.
    default: return stWord;
  }
}

int32_t TORBExprNodeDateFunction::GetDataSize() const {
  // TOSTRING reserves the longest text the format can produce.
  if (Operator == opToString) return Format.MaxLength();
  return MemoryDataSize(GetDataType(), 0);
}

const TORBVariant& TORBExprNodeDateFunction::GetValue() {
  int32_t day = 0, ms = 0;
  switch (Operator) {
    case opNow: case opCurrentDate: case opCurrentTime:
      // All three read one clock sample, so NOW's date and time parts come from the same instant.
      ReadExpressionClock(&day, &ms);
      if (Operator == opNow) Value.SetDateTime(day, ms);
      else if (Operator == opCurrentDate) Value.SetDate(day);
      else Value.SetTime(ms);
      return Value;
    default: break;
  }
  const TORBVariant& a = Child(0)->GetValue();
  if (a.IsNull()) {
    Value.SetNull(GetDataType());
    return Value;
  }
  switch (Operator) {
    case opToDate: {
      // Parse fills day and ms from the text; only the parts the result type carries are kept.
      Format.Parse(a.AsString(), &day, &ms);
      const uint8_t t = GetDataType();
      if (t == stDate) Value.SetDate(day);
      else if (t == stTime) Value.SetTime(ms);
      else Value.SetDateTime(day, ms);
      return Value;
    }
    case opToString:
      DateParts(a, &day, &ms);
      Value.SetString(Format.Format(day, ms));
      return Value;
    case opExtract: {
      DateParts(a, &day, &ms);
      int y, m, d;
      DecodeDayNumber(day, &y, &m, &d);
      int v = 0;
      // Hours, minutes and seconds come from milliseconds since midnight; any part other than
      // year, month, day, hour and minute yields seconds. Example: ms 45296000 gives hour 12,
      // minute 34 and second 56.
      switch (Part) {
        case rwYEAR: v = y; break;
        case rwMONTH: v = m; break;
        case rwDAY: v = d; break;
        case rwHOUR: v = ms / 3600000; break;
        case rwMINUTE: v = ms / 60000 % 60; break;
        default: v = ms / 1000 % 60; break;
      }
      Value.SetInteger(v, stWord);
      return Value;
    }
    default: throw EORBException::Fmt(31234, "Unknown operator: '%s'", OperatorName(Operator));
  }
}

// ---- CAST ----

TORBExprNodeCast::TORBExprNodeCast(TORBExprNodePtr value, uint8_t storageType, int32_t size)
    : TORBExprNode(opCast), TargetType(storageType), Size(size) {
  // The cast's only child is the value to convert.
  Add(std::move(value));
}

int32_t TORBExprNodeCast::GetDataSize() const {
  // An explicit size wins; an unsized text target sizes itself from the source's type and size;
  // other targets use their storage size.
  if (Size > 0) return Size;
  if (IsTextType(TargetType)) return TextWidth(Child(0)->GetDataType(), Child(0)->GetDataSize());
  return MemoryDataSize(TargetType, 0);
}

const TORBVariant& TORBExprNodeCast::GetValue() {
  Value = Child(0)->GetValue();
  // A NULL is retyped to the target rather than converted.
  if (Value.IsNull()) {
    Value.SetNull(TargetType);
    return Value;
  }
  Value.CastTo(TargetType);
  if (IsTextType(TargetType)) {
    // Text results are cut to Size, or to 4096 when unsized: wide texts by UTF-16 code units,
    // plain texts by UTF-8 characters through CharOffset, so a multi-byte character is never
    // split.
    const int64_t limit = Size > 0 ? Size : 4096;
    if (IsWideType(TargetType)) {
      std::u16string w = Value.AsWideString();
      if (static_cast<int64_t>(w.size()) > limit) Value.SetWideString(w.substr(0, static_cast<size_t>(limit)), TargetType);
    } else {
      const std::string s = Value.AsString();
      const size_t cut = CharOffset(s, limit);
      if (cut < s.size()) Value.SetString(s.substr(0, cut), TargetType);
    }
  }
  return Value;
}

// ---- CASE and COALESCE ----

std::vector<const TORBExprNode*> TORBExprNodeCase::Results() const {
  // COALESCE's results are all of its children; CASE's are each THEN branch plus the ELSE.
  std::vector<const TORBExprNode*> out;
  if (Operator == opCoalesce) {
    for (auto& c : Children) out.push_back(c.get());
    return out;
  }
  // Children are laid out as [input] WHEN THEN ... [ELSE]. Example: a simple CASE with two pairs
  // and an ELSE has six children; first is 1 and pairsEnd 5, so THEN values sit at 2 and 4 and the
  // ELSE at 5.
  const size_t first = HasInput ? 1 : 0, pairsEnd = Children.size() - (HasElse ? 1 : 0);
  for (size_t i = first + 1; i < pairsEnd; i += 2) out.push_back(Child(i));
  if (HasElse) out.push_back(Children.back().get());
  return out;
}

uint8_t TORBExprNodeCase::GetDataType() const {
  TORBVariant acc;
  // The result type is the common type of all branch types, skipping untyped NULL branches; if
  // every branch is untyped the result is stNone. Incompatible branches raise 31233.
  for (const TORBExprNode* r : Results()) {
    const uint8_t t = r->GetDataType();
    if (t == stNone) continue;  // a bare NULL takes any type
    if (acc.DataType() == stNone) {
      acc = TORBVariant(t);
      continue;
    }
    const uint8_t c = TORBVariant::CommonType(acc, TORBVariant(t), false);
    if (!c) throw EORBException("Cannot determine expression type", 31233);
    acc = TORBVariant(c);
  }
  return acc.DataType();
}

int32_t TORBExprNodeCase::GetDataSize() const {
  int32_t n = 0;
  // The widest branch sets the size.
  for (const TORBExprNode* r : Results()) n = std::max(n, r->GetDataSize());
  return n;
}

void TORBExprNodeCase::Prepare() {
  TORBExprNode::Prepare();
  // type_ is cached here, so Prepare must run before GetValue; evaluation then casts every branch
  // to this one type.
  type_ = GetDataType();
}

const TORBVariant& TORBExprNodeCase::Result(TORBExprNode* n) {
  Value = n->GetValue();
  // Values already of type_, or of an untyped CASE, pass through; NULLs are retyped and the rest
  // cast.
  if (type_ == stNone || Value.DataType() == type_) return Value;
  if (Value.IsNull()) Value.SetNull(type_);
  else Value.CastTo(type_);
  return Value;
}

const TORBVariant& TORBExprNodeCase::GetValue() {
  if (Operator == opCoalesce) {
    for (auto& c : Children)
      if (!c->GetValue().IsNull()) return Result(c.get());
    Value.SetNull(type_);
    return Value;
  }
  const size_t first = HasInput ? 1 : 0, pairsEnd = Children.size() - (HasElse ? 1 : 0);
  // i + 1 < pairsEnd stops at the last complete WHEN THEN pair.
  for (size_t i = first; i + 1 < pairsEnd; i += 2) {
    bool hit;
    // Simple CASE compares the input with each WHEN value; a searched CASE takes a branch only
    // when its condition is true, so NULL conditions fall through.
    if (HasInput) hit = Child(0)->GetValue().Compare(Child(i)->GetValue(), false, -1, true) == crEqual;
    else hit = Truth(Child(i)->GetValue()) == 1;
    if (hit) return Result(Child(i + 1));
  }
  if (HasElse) return Result(Children.back().get());
  // No match and no ELSE gives a NULL of the CASE type.
  Value.SetNull(type_);
  return Value;
}

// ---- aggregates ----

uint8_t TORBExprNodeAggregated::GetDataType() const {
  switch (Operator) {
    case opAggCount: case opAggCountAll: return stInteger;
    case opAggAvg: return stFloat;
    case opAggSum: {
      const uint8_t t = Child(0)->GetDataType();
      // SUM keeps single, float, extended and currency, and sums every other numeric type as a
      // large integer.
      return t == stSingle || t == stFloat || t == stExtended || t == stCurrency ? t : stLargeInt;
    }
    default: return Child(0)->GetDataType();
  }
}

int32_t TORBExprNodeAggregated::GetDataSize() const {
  if (Operator == opAggMin || Operator == opAggMax) return Child(0)->GetDataSize();
  return MemoryDataSize(GetDataType(), 0);
}

void TORBExprNodeAggregated::InitAggregates() {
  TORBExprNode::InitAggregates();
  // Clears the accumulator, the count and the DISTINCT memory before each group.
  acc_ = TORBVariant();
  count_ = 0;
  seen_.clear();
}

void TORBExprNodeAggregated::AccumulateTimes(int64_t n) {
  if (Operator == opAggCountAll) {
    count_ += n;
    return;
  }
  // Once decides DISTINCT, MIN and MAX; COUNT and SUM need every row.
  const bool once = Distinct || Operator == opAggMin || Operator == opAggMax;
  // n stands for n identical rows: COUNT(*) adds n at once, DISTINCT, MIN and MAX need one pass,
  // while COUNT, SUM and AVG repeat n passes.
  for (int64_t i = 0; i < (once ? std::min<int64_t>(n, 1) : n); ++i) Accumulate();
}

void TORBExprNodeAggregated::Accumulate() {
  if (Operator == opAggCountAll) {
    ++count_;
    return;
  }
  const TORBVariant& v = Child(0)->GetValue();
  // NULLs are skipped by every aggregate except COUNT(*), so COUNT(x) counts only non-NULL values.
  if (v.IsNull()) return;
  if (Distinct) {
    // DISTINCT keeps each value seen in seen_ and scans that list linearly for every row.
    for (const TORBVariant& s : seen_)
      if (s.Compare(v, false) == crEqual) return;
    seen_.push_back(v);
  }
  ++count_;
  switch (Operator) {
    case opAggSum: case opAggAvg: {
      if (!IsNumericStorage(v.DataType()))
        throw EORBException::Fmt(31108, "Not numeric argument in numeric operator '%s'",
                                 Operator == opAggSum ? "SUM" : "AVG");
      TORBVariant x = v;
      const uint8_t t = v.DataType();
      // AVG accumulates in float; SUM casts each value to the SUM result type so the accumulator
      // keeps one type. The first value seeds acc_.
      x.CastTo(Operator == opAggAvg ? stFloat
                                    : (t == stSingle || t == stFloat || t == stExtended || t == stCurrency ? t : stLargeInt));
      if (acc_.IsNull()) acc_ = std::move(x);
      else acc_.Add(x);
      break;
    }
    case opAggMin: case opAggMax: {
      if (acc_.IsNull()) {
        acc_ = v;
        break;
      }
      // MIN and MAX replace acc_ only on a strict difference, so of equal values the first one
      // seen is kept.
      const int c = v.Compare(acc_, false, -1, true);
      if ((Operator == opAggMin && c == crLess) || (Operator == opAggMax && c == crGreater)) acc_ = v;
      break;
    }
    default: break;
  }
}

const TORBVariant& TORBExprNodeAggregated::GetValue() {
  switch (Operator) {
    case opAggCount: case opAggCountAll: Value.SetInteger(count_, stInteger); break;
    case opAggAvg:
      // AVG divides the sum by the count of non-NULL (and, with DISTINCT, distinct) values; with
      // none it is NULL.
      if (count_ == 0 || acc_.IsNull()) {
        Value.SetNull(stFloat);
      } else {
        Value.SetFloat(acc_.AsExtended() / static_cast<long double>(count_), stFloat);
      }
      break;
    default:
      // SUM, MIN and MAX over no values return a NULL of their result type.
      Value = acc_;
      if (Value.IsNull()) Value.SetNull(GetDataType());
  }
  return Value;
}

// ---- system, subquery ----

const TORBVariant& TORBExprNodeSystem::GetValue() {
  // row_ grows by one on each evaluation, so ROWNUM numbers the calls to GetValue; the other
  // system operator returns LastAutoinc().
  if (Operator == opRowNum) Value.SetInteger(++row_, stInteger);
  else Value = LastAutoinc();
  return Value;
}

const TORBVariant& TORBExprNodeSubquery::GetValue() {
  std::vector<std::vector<TORBVariant>> rows;
  // A scalar subquery yields its first row's first column, or an untyped NULL when there is no row
  // or no column.
  Query->Run(rows, 1);
  if (rows.empty() || rows[0].empty()) Value.SetNull(stNone);
  else Value = rows[0][0];
  return Value;
}

}  // namespace orb
