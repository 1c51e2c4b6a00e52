// Expression nodes: the base class, constants, field references,
// comparisons and the boolean operators with their SQL-null rules.
#include "expr/ORBExprNodes.h"

#include <cctype>
#include <cstring>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"

namespace orb {

namespace {

// Compares byte by byte with std::toupper, so only single-byte letters fold; texts of different
// byte lengths never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsTextType(uint8_t t) { return IsStringStorage(t) || t == stMemo || t == stWideMemo; }

// Stores three-valued truth: -1 becomes a NULL logical, 0 false and any positive value true.
const TORBVariant& SetTruth(TORBVariant& v, int truth) {
  if (truth < 0) v.SetNull(stLogical);
  else v.SetBoolean(truth > 0);
  return v;
}

// Gives the operator for swapped operands: 5 < Price is the same test as Price > 5. Equality,
// inequality and others stay as they are.
uint8_t Mirror(uint8_t op) {
  switch (op) {
    case opGreater: return opLess;
    case opLess: return opGreater;
    case opGreaterEqual: return opLessEqual;
    case opLessEqual: return opGreaterEqual;
    default: return op;
  }
}

}  // namespace

const char* OperatorName(uint8_t op) {
  static const char* const names[] = {
      "CONST", "FIELD", "=", "<>", ">", "<", ">=", "<=", "NOT", "AND", "OR", "IN", "NOT IN", "EXISTS", "BETWEEN",
      "NOT BETWEEN", "LIKE", "NOT LIKE", "IS NULL", "IS NOT NULL", "IS TRUE", "IS FALSE", "+", "-", "*", "/", "ABS",
      "ACOS", "ASIN", "ATAN", "CEIL", "COS", "EXP", "FLOOR", "LOG", "POWER", "RAND", "ROUND", "SIGN", "SIN", "SQR",
      "SQRT", "||", "UPPER", "LOWER", "TRIM", "LTRIM", "RTRIM", "LENGTH", "POS", "SUBSTRING", "NOW", "CURRENT_DATE",
      "CURRENT_TIME", "TODATE", "TOSTRING", "EXTRACT", "CAST", "CASE", "COALESCE", "SUM", "AVG", "MIN", "MAX",
      "COUNT", "COUNT(*)", "LASTAUTOINC", "ROWNUM", "MIMETOBIN", "SUBQUERY"};
  // Names are indexed by operator code, so their order follows the operator numbering; an
  // out-of-range code gives "?".
  return op < sizeof names / sizeof names[0] ? names[op] : "?";
}

// Three-valued truth of a value: -1 for NULL, else 1 or 0 from AsBoolean; Evaluate, CASE and
// SetTruth all share this encoding.
int Truth(const TORBVariant& v) { return v.IsNull() ? -1 : v.AsBoolean() ? 1 : 0; }

// ---- base ----

TORBExprNode* TORBExprNode::Add(std::unique_ptr<TORBExprNode> child) {
  Children.push_back(std::move(child));
  // The node owns its children; the returned raw pointer stays valid while the node holds the
  // child.
  return Children.back().get();
}

void TORBExprNode::Prepare() {
  for (auto& c : Children) c->Prepare();
}

void TORBExprNode::ResetAggregates() {
  for (auto& c : Children) c->ResetAggregates();
}

bool TORBExprNode::IsAggregated() const {
  for (auto& c : Children)
    if (c->IsAggregated()) return true;
  return false;
}

// A node with no children counts as constant; nodes that change between evaluations override this,
// as the date functions do for NOW.
bool TORBExprNode::IsConstant() const {
  for (auto& c : Children)
    if (!c->IsConstant()) return false;
  return true;
}

void TORBExprNode::InitAggregates() {
  for (auto& c : Children) c->InitAggregates();
}

void TORBExprNode::Accumulate() {
  for (auto& c : Children) c->Accumulate();
}

void TORBExprNode::AccumulateTimes(int64_t n) {
  for (auto& c : Children) c->AccumulateTimes(n);
}

void TORBExprNode::BindToSource(TORBRecordSource* source) {
  for (auto& c : Children) c->BindToSource(source);
}

void TORBExprNode::RenameField(std::string_view oldName, std::string_view newName) {
  for (auto& c : Children) c->RenameField(oldName, newName);
}

uint8_t TORBExprNode::GetDataType() const {
  // The default type is the common type of all children, folded left to right; no children or an
  // incompatible pair raise 31233.
  if (Children.empty()) throw EORBException("Cannot determine expression type", 31233);
  TORBVariant acc(Children[0]->GetDataType());
  for (size_t i = 1; i < Children.size(); ++i) {
    const uint8_t t = TORBVariant::CommonType(acc, TORBVariant(Children[i]->GetDataType()), false);
    if (!t) throw EORBException("Cannot determine expression type", 31233);
    acc = TORBVariant(t);
  }
  return acc.DataType();
}

int32_t TORBExprNode::GetDataSize() const {
  int32_t size = 0;
  // The default size is that of the widest child.
  for (auto& c : Children) size = std::max(size, c->GetDataSize());
  return size;
}

bool TORBExprNode::CanBeAppliedTo(const TORBRecordSource* side) const {
  // A node applies to a side only when every child does, so a childless node with no override
  // applies anywhere.
  for (auto& c : Children)
    if (!c->CanBeAppliedTo(side)) return false;
  return true;
}

// Only comparisons and AND feed index scans; other nodes add nothing.
void TORBExprNode::AddScanConditions(TORBScanSearchConditionArray&) const {}

bool TORBExprNode::IsJoinCondition(const TORBExprNodeField**, const TORBExprNodeField**) const { return false; }

bool TORBExprNode::ReferencesOnly(std::string_view tableName) const {
  for (auto& c : Children)
    if (!c->ReferencesOnly(tableName)) return false;
  return true;
}

void TORBExprNode::CollectFields(std::vector<const TORBExprNodeField*>& out) const {
  for (auto& c : Children) c->CollectFields(out);
}

// ---- constants and fields ----

int32_t TORBExprNodeConst::GetDataSize() const {
  if (Value.IsNull()) return 0;
  // A text constant's size is its length in characters, not bytes; NULL has size 0.
  if (IsTextType(Value.DataType())) return static_cast<int32_t>(Utf8Length(Value.AsString()));
  return Value.DataSize();
}

void TORBExprNodeField::BindToSource(TORBRecordSource* source) {
  // Binding is first-come: an already bound field, or a null source, is left as it is. A table
  // qualifier must match the source name case-insensitively unless the source has no name.
  if (Source || !source) return;
  if (!TableName.empty()) {
    const std::string name = source->TableName();
    if (!name.empty() && !EqualsNoCase(name, TableName)) return;
  }
  const int32_t n = source->FindField(FieldName);
  // An unknown field stays unbound so a later source may claim it; evaluating or typing it unbound
  // raises 31230.
  if (n < 0) return;
  Source = source;
  FieldNo = n;
}

const TORBVariant& TORBExprNodeField::GetValue() {
  if (!Source) throw EORBException::Fmt(31230, "Field '%s' not found", FieldName);
  Source->ReadField(FieldNo, Value);
  return Value;
}

void TORBExprNodeField::RenameField(std::string_view oldName, std::string_view newName) {
  // Only the field name is renamed; a table qualifier is left untouched.
  if (EqualsNoCase(FieldName, oldName)) FieldName = std::string(newName);
}

uint8_t TORBExprNodeField::GetDataType() const {
  if (!Source) throw EORBException::Fmt(31230, "Field '%s' not found", FieldName);
  return Source->FieldType(FieldNo);
}

int32_t TORBExprNodeField::GetDataSize() const {
  if (!Source) throw EORBException::Fmt(31230, "Field '%s' not found", FieldName);
  return Source->FieldSize(FieldNo);
}

bool TORBExprNodeField::ReferencesOnly(std::string_view tableName) const {
  // A bound field answers by its source's table; an unbound one by its qualifier, where an
  // unqualified field matches any table.
  if (Source) return EqualsNoCase(Source->TableName(), tableName);
  return TableName.empty() || EqualsNoCase(TableName, tableName);
}

// ---- comparisons ----

TORBExprNodeComparison::TORBExprNodeComparison(uint8_t op, TORBExprNodePtr left, TORBExprNodePtr right)
    : TORBExprNode(op) {
  Add(std::move(left));
  // A comparison against a subquery has no right child; its quantified form is handled in
  // GetValue.
  if (right) Add(std::move(right));
}

void TORBExprNodeComparison::Prepare() {
  TORBExprNode::Prepare();
  // Only two-operand comparisons between a bound field and a non-NULL constant are retyped.
  if (Children.size() != 2) return;
  // A constant compared with a field takes the field's type once, here,
  // rather than on every record (a date text is read once, a wide constant
  // against a plain string field becomes plain).
  for (int side = 0; side < 2; ++side) {
    auto* field = dynamic_cast<TORBExprNodeField*>(Child(static_cast<size_t>(side)));
    auto* constant = dynamic_cast<TORBExprNodeConst*>(Child(static_cast<size_t>(1 - side)));
    if (!field || !constant || !field->Source || constant->Value.IsNull()) continue;
    const uint8_t ft = field->GetDataType(), ct = constant->Value.DataType();
    // The constant itself is converted, so later evaluations and scan conditions all see the
    // converted value.
    if (IsDateTimeStorage(ft) && IsTextType(ct)) constant->Value.CastTo(ft);
    else if (IsStringStorage(ft) && !IsWideStorage(ft) && IsWideStorage(ct)) constant->Value.CastTo(stString);
  }
}

int TORBExprNodeComparison::CompareCode(const TORBVariant& l, const TORBVariant& r) const {
  const int c = l.Compare(r, SqlNulls, PrefixLength, CaseInsensitive);
  // Result codes from crLeftNull upward denote a NULL operand and map to unknown (-1).
  if (c >= crLeftNull) return -1;
  switch (Operator) {
    case opEqual: return c == crEqual;
    case opNotEqual: return c != crEqual;
    case opGreater: return c == crGreater;
    case opLess: return c == crLess;
    // >= holds for anything but less, and <= for anything but greater.
    case opGreaterEqual: return c != crLess;
    case opLessEqual: return c != crGreater;
    default: throw EORBException::Fmt(31234, "Unknown operator: '%s'", OperatorName(Operator));
  }
}

const TORBVariant& TORBExprNodeComparison::GetValue() {
  const TORBVariant& l = Child(0)->GetValue();
  if (!Subquery) return SetTruth(Value, CompareCode(l, Child(1)->GetValue()));
  // value op ALL / ANY (SELECT ...): three-valued over the result rows.
  std::vector<std::vector<TORBVariant>> rows;
  Subquery->Run(rows, -1);
  // Quantifier 1 means ALL, anything else ANY. ALL fails on the first false row and ANY succeeds
  // on the first true one; otherwise an unknown row makes the result NULL. Over no rows ALL is
  // true and ANY false.
  const bool all = Quantifier == 1;
  bool sawNull = false;
  for (auto& row : rows) {
    // An empty row counts as unknown.
    const int t = row.empty() ? -1 : CompareCode(l, row[0]);
    if (t < 0) sawNull = true;
    else if (all && t == 0) return SetTruth(Value, 0);
    else if (!all && t == 1) return SetTruth(Value, 1);
  }
  return SetTruth(Value, sawNull ? -1 : all ? 1 : 0);
}

void TORBExprNodeComparison::AddScanConditions(TORBScanSearchConditionArray& out) const {
  // A scan condition needs a bound field against a constant, in either order; the field's side
  // decides whether the operator is mirrored.
  if (Subquery || Children.size() != 2) return;
  for (int side = 0; side < 2; ++side) {
    auto* field = dynamic_cast<const TORBExprNodeField*>(Child(static_cast<size_t>(side)));
    const TORBExprNode* other = Child(static_cast<size_t>(1 - side));
    if (!field || !field->Source || !other->IsConstant()) continue;
    TORBScanSearchCondition c;
    c.Source = field->Source;
    c.FieldNo = field->FieldNo;
    // Example: 10 < Price gives field Price with operator > and value 10.
    c.Operator = side == 0 ? Operator : Mirror(Operator);
    try {
      // GetValue is not const, so the constant is evaluated through const_cast.
      c.Value = const_cast<TORBExprNode*>(other)->GetValue();
    } catch (const EORBException&) {
      return;  // a constant that cannot be computed serves no index; evaluation reports it
    }
    c.CaseInsensitive = CaseInsensitive;
    c.PrefixLength = PrefixLength;
    out.push_back(std::move(c));
    // Stops after the first usable side, so each comparison adds at most one condition.
    return;
  }
}

bool TORBExprNodeComparison::IsJoinCondition(const TORBExprNodeField** left, const TORBExprNodeField** right) const {
  if (Operator != opEqual || Subquery || Children.size() != 2) return false;
  auto* l = dynamic_cast<const TORBExprNodeField*>(Child(0));
  auto* r = dynamic_cast<const TORBExprNodeField*>(Child(1));
  // A join condition is an equality between fields bound to two different sources; the left child
  // is reported as left.
  if (!l || !r || !l->Source || !r->Source || l->Source == r->Source) return false;
  *left = l;
  *right = r;
  return true;
}

// ---- boolean operators ----

const TORBVariant& TORBExprNodeBoolean::GetValue() { return SetTruth(Value, Evaluate()); }

int TORBExprNodeBoolean::Evaluate() {
  switch (Operator) {
    case opNot: {
      const int t = Truth(Child(0)->GetValue());
      // NOT keeps unknown as unknown and flips 0 and 1.
      return t < 0 ? -1 : 1 - t;
    }
    case opAnd: {
      bool sawNull = false;
      for (auto& c : Children) {
        const int t = Truth(c->GetValue());
        // AND stops at the first false child even after an unknown one; only with no false child
        // does an unknown make it NULL. OR mirrors this with true.
        if (t == 0) return 0;
        sawNull |= t < 0;
      }
      return sawNull ? -1 : 1;
    }
    case opOr: {
      bool sawNull = false;
      for (auto& c : Children) {
        const int t = Truth(c->GetValue());
        if (t == 1) return 1;
        sawNull |= t < 0;
      }
      return sawNull ? -1 : 0;
    }
    // IS NULL, IS NOT NULL, IS TRUE and IS FALSE never return unknown.
    case opIsNull: return Child(0)->GetValue().IsNull() ? 1 : 0;
    case opIsNotNull: return Child(0)->GetValue().IsNull() ? 0 : 1;
    case opIsTrue: return Truth(Child(0)->GetValue()) == 1;
    case opIsFalse: return Truth(Child(0)->GetValue()) == 0;
    case opIn: case opNotIn: {
      const TORBVariant& v = Child(0)->GetValue();
      // A NULL left value makes IN and NOT IN unknown; after that a NULL entry simply fails to
      // match, so the result is 0 or 1.
      if (v.IsNull()) return -1;
      bool found = false;
      if (Subquery) {
        std::vector<std::vector<TORBVariant>> rows;
        Subquery->Run(rows, -1);
        for (size_t i = 0; i < rows.size() && !found; ++i)
          found = !rows[i].empty() && v.Compare(rows[i][0], true, -1, true) == crEqual;
      } else {
        // The value list starts at the second child, and the search stops at the first equal
        // entry.
        for (size_t i = 1; i < Children.size() && !found; ++i)
          found = v.Compare(Child(i)->GetValue(), true, -1, true) == crEqual;
      }
      return (Operator == opIn) == found;
    }
    case opExists: {
      std::vector<std::vector<TORBVariant>> rows;
      // EXISTS asks for one row and is true when any row comes back; it expects Subquery to be
      // set.
      Subquery->Run(rows, 1);
      return rows.empty() ? 0 : 1;
    }
    case opBetween: case opNotBetween: {
      const TORBVariant& v = Child(0)->GetValue();
      const TORBVariant& lo = Child(1)->GetValue();
      const TORBVariant& hi = Child(2)->GetValue();
      if (v.IsNull() || lo.IsNull() || hi.IsNull()) return -1;
      // Bounds are inclusive, and lo above hi matches nothing; any NULL among the three gives
      // unknown.
      const bool in = v.Compare(lo, false, -1, true) != crLess && v.Compare(hi, false, -1, true) != crGreater;
      return (Operator == opBetween) == in;
    }
    case opLike: case opNotLike: {
      // The pattern is evaluated once and shared by the fast path and the general path.
      const TORBVariant& p = Child(1)->GetValue();
      // UPPER(x) LIKE '%WORD%' over ASCII text, the usual filter: a search
      // that ignores case instead of mapping x on every record.
      if (Child(0)->Operator == opUpper && Child(0)->Children.size() == 1 && !CaseInsensitive && !p.IsNull() &&
          TORBCollation::Current().MapsAsciiPlainly()) {
        std::string_view pattern, value;
        // IsAsciiContains compiles the pattern into like_ when needed, so the fast path shares the
        // compiled cache; only patterns that view as a string qualify.
        if (p.ViewString(pattern) && like_.IsAsciiContains(pattern, EscapeText)) {
          const TORBVariant& x = Child(0)->Child(0)->GetValue();
          // MatchesUpperAscii answers -1 for non-ASCII text; that, a NULL x or a value without a
          // string view falls through to the general path.
          const int m = !x.IsNull() && x.ViewString(value) ? like_.MatchesUpperAscii(value) : -1;
          if (m >= 0) return (Operator == opLike) == (m == 1);
        }
      }
      const TORBVariant& v = Child(0)->GetValue();
      // Both operands must be text unless NULL, else error 31232.
      if ((!v.IsNull() && !IsTextType(v.DataType())) || (!p.IsNull() && !IsTextType(p.DataType())))
        throw EORBException::Fmt(31232, "Not string argument in function '%s'", "LIKE");
      // A NULL pattern gives unknown, while a NULL value is matched as empty text, so a NULL value
      // LIKE '%' is true.
      if (p.IsNull()) return -1;
      // A NULL value is matched as an empty text.
      std::string_view value, pattern;
      std::string valueCopy, patternCopy;
      // The views avoid copies; the local copies back them when a value is not held as a string.
      if (!v.IsNull() && !v.ViewString(value)) value = valueCopy = v.AsString();
      if (!p.ViewString(pattern)) pattern = patternCopy = p.AsString();
      const bool m = like_.Matches(value, pattern, EscapeText, CaseInsensitive);
      return (Operator == opLike) == m;
    }
    default: throw EORBException::Fmt(31234, "Unknown operator: '%s'", OperatorName(Operator));
  }
}

void TORBExprNodeBoolean::AddScanConditions(TORBScanSearchConditionArray& out) const {
  // Only a conjunction passes conditions down: each AND child may narrow the scan, while an OR or
  // NOT node adds none.
  if (Operator != opAnd) return;
  for (auto& c : Children) c->AddScanConditions(out);
}

// ---- LIKE ----

namespace {

size_t CharEnd(std::string_view s, size_t i) {
  // Index just past the UTF-8 character starting at i; a stray continuation byte at i is taken
  // together with any that follow.
  size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j;
}

bool SameChar(std::string_view a, std::string_view b, bool ci) {
  // Equal bytes match; two differing single bytes match only case-insensitively through ASCII
  // toupper; anything multi-byte is decided by the current collation.
  if (a == b) return true;
  const bool ascii = a.size() == 1 && b.size() == 1;
  if (ascii) return ci && std::toupper(static_cast<unsigned char>(a[0])) == std::toupper(static_cast<unsigned char>(b[0]));
  return TORBCollation::Current().Compare(a, b, ci) == 0;
}

}  // namespace

void TORBLikePattern::Compile(std::string_view pattern, std::string_view escape) {
  // Pattern and escape are copied so later calls can tell whether they changed, and items refer
  // into pattern_ by offset and size.
  pattern_.assign(pattern);
  escape_.assign(escape);
  items_.clear();
  auto literal = [&](size_t at, size_t end) {
    items_.push_back({kChar, static_cast<uint32_t>(at), static_cast<uint32_t>(end - at)});
  };
  for (size_t i = 0; i < pattern_.size();) {
    const size_t end = CharEnd(pattern_, i);
    const std::string_view ch(pattern_.data() + i, end - i);
    // The escape is compared as one whole character.
    if (!escape_.empty() && ch == escape_) {
      // The escape takes the next character literally; at the end it stands for itself.
      if (end < pattern_.size()) {
        const size_t next = CharEnd(pattern_, end);
        literal(end, next);
        i = next;
        continue;
      }
      literal(i, end);
    } else if (ch == "%") {
      // Runs of % collapse into one item, since they match the same texts.
      if (items_.empty() || items_.back().K != kMany) items_.push_back({kMany});
    } else if (ch == "_") {
      items_.push_back({kOne});
    } else {
      literal(i, end);
    }
    i = end;
  }
  asciiLiterals_ = true;
  // contains_ marks patterns of the form %literal% with at least one literal, no _ and no inner %;
  // literal_ collects every literal character. Example: '%ab%' gives items %, a, b, % and literal_
  // "ab"; '%a_b%' is no contains pattern.
  contains_ = items_.size() >= 3 && items_.front().K == kMany && items_.back().K == kMany;
  literal_.clear();
  for (size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    if (it.K == kChar) {
      // asciiLiterals_ stays true only when every literal is a single byte below 0x80.
      asciiLiterals_ &= it.Size == 1 && static_cast<unsigned char>(pattern_[it.At]) < 0x80;
      literal_.append(pattern_, it.At, it.Size);
    } else if (k != 0 && k + 1 != items_.size()) {
      contains_ = false;
    }
  }
  compiled_ = true;
}

// Greedy matching with one resume point per '%': linear in practice, never
// exponential.
bool TORBLikePattern::MatchItems(std::string_view s, bool ci) const {
  const size_t n = items_.size();
  // starP and starS remember the last % item and where in s its match began; on a mismatch
  // matching resumes one character further in s.
  size_t si = 0, pi = 0, starP = SIZE_MAX, starS = 0;
  while (si < s.size()) {
    if (pi < n && items_[pi].K == kMany) {
      starP = pi++;
      starS = si;
      continue;
    }
    const size_t end = CharEnd(s, si);
    if (pi < n && (items_[pi].K == kOne ||
                   SameChar(std::string_view(pattern_.data() + items_[pi].At, items_[pi].Size), s.substr(si, end - si), ci))) {
      ++pi;
      si = end;
    } else if (starP != SIZE_MAX) {
      pi = starP + 1;
      // The last % swallows one more character and the items after it are retried from there.
      si = starS = CharEnd(s, starS);
    } else {
      return false;
    }
  }
  while (pi < n && items_[pi].K == kMany) ++pi;
  // Once s is used up, only trailing % items may remain: an empty text matches '%' but not '_'.
  return pi == n;
}

bool TORBLikePattern::Matches(std::string_view value, std::string_view pattern, std::string_view escape, bool ci) {
  // The compiled form is reused while pattern and escape are unchanged, so a node matching many
  // records compiles once.
  if (!compiled_ || pattern != pattern_ || escape != escape_) Compile(pattern, escape);
  // Between ASCII texts a character equals only itself (or its other case),
  // so '%abc%' is a plain substring search. A non-ASCII value character can
  // still collate equal to an ASCII one and goes the general way.
  if (contains_ && !ci && asciiLiterals_ && IsAscii(value)) return value.find(literal_) != std::string_view::npos;
  return MatchItems(value, ci);
}

bool TORBLikePattern::IsAsciiContains(std::string_view pattern, std::string_view escape) {
  if (!compiled_ || pattern != pattern_ || escape != escape_) Compile(pattern, escape);
  return contains_ && asciiLiterals_;
}

int TORBLikePattern::MatchesUpperAscii(std::string_view value) {
  // Eight bytes a step: a byte is a lower-case letter when adding 0x80-'a'
  // sets its top bit and adding 0x80-'z'-1 does not; flipping 0x20 then
  // makes it upper case. Sums of ASCII bytes never carry into the next one.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = kOnes * 0x80;
  // folded_ is a member buffer reused across calls.
  folded_.resize(value.size());
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    seen |= w;
    // Example: 'c' (0x63) plus 0x1F is 0x82, top bit set, and plus 0x05 is 0x68, top clear, so its
    // 0x80 bit survives; shifted right by 2 it is 0x20 and flips 'c' to 'C' (0x43). '{' (0x7B)
    // plus 0x05 reaches 0x80 and is left alone.
    const uint64_t lower = (w + kOnes * (0x80 - 'a')) & ~(w + kOnes * (0x80 - 'z' - 1)) & kTops;
    w ^= lower >> 2;
    std::memcpy(folded_.data() + i, &w, 8);
  }
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    seen |= c;
    // The tail folds byte by byte: c - 'a' below 26 as unsigned picks exactly 'a' to 'z'.
    folded_[i] = static_cast<char>(c - (static_cast<unsigned char>(c - 'a') < 26u ? 32 : 0));
  }
  // seen collects every byte; any top bit means non-ASCII text, and -1 sends the caller to the
  // general matcher, discarding the folded bytes.
  if (seen & kTops) return -1;
  return std::string_view(folded_).find(literal_) != std::string_view::npos ? 1 : 0;
}

bool LikeMatch(std::string_view value, std::string_view pattern, std::string_view escape, bool ci) {
  // A fresh pattern is compiled on every call; repeated matching keeps its own TORBLikePattern to
  // reuse the compiled form.
  TORBLikePattern p;
  return p.Matches(value, pattern, escape, ci);
}

}  // namespace orb
