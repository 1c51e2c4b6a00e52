// Filter texts as record filters: evaluation per record, and the AND parts
// that compare a field with a constant offered to the search planner.
#include "access/ORBExpressionFilter.h"

#include "tables/ORBBTreeRecordIndex.h"

namespace orb {

// Maps the operator of a scan condition to a key search kind, and returns 0 for any other
// operator; IndexConditions reads 0 as "no key search serves this" and drops the condition.
int CompareKindOf(uint8_t exprOperator) {
  switch (exprOperator) {
    case opEqual: return ckEqual;
    case opLess: return ckLess;
    case opGreater: return ckGreater;
    case opLessEqual: return ckLessOrEqual;
    case opGreaterEqual: return ckGreaterOrEqual;
    default: return 0;
  }
}

TORBExpressionFilter::TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& text,
                                           bool caseInsensitive, bool partialCompare)
    : source_(table, cursor) {
  expression_.ParseFilter(&source_, text, caseInsensitive, partialCompare);
}

TORBExpressionFilter::TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& keyFields,
                                           const std::vector<TORBVariant>& keyValues, bool caseInsensitive,
                                           bool partialKey)
    : source_(table, cursor) {
  expression_.BuildKeyCondition(&source_, keyFields, caseInsensitive, partialKey, keyValues);
}

TORBExpressionFilter::TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& fieldName,
                                           int kind, const TORBVariant& value)
    : source_(table, cursor) {
  uint8_t op;
  // This is the inverse of CompareKindOf. ckEqual, and any kind outside the four ordering kinds,
  // falls through to an equality test.
  switch (kind) {
    case ckLess: op = opLess; break;
    case ckGreater: op = opGreater; break;
    case ckLessOrEqual: op = opLessEqual; break;
    case ckGreaterOrEqual: op = opGreaterEqual; break;
    default: op = opEqual;
  }
  expression_.BuildFieldComparison(&source_, fieldName, value, op);
}

// The condition is installed first and only then bound to source_, so that its field references
// resolve against this table and cursor.
TORBExpressionFilter::TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, TORBExprNodePtr condition)
    : source_(table, cursor) {
  expression_.SetRoot(std::move(condition));
  expression_.Bind(&source_);
}

// Asks the expression for its AND parts that compare a field with a constant. It keeps only those
// that a key search on this table can serve, and returns them as field number, kind, value and
// case flag for the search planner.
std::vector<TORBFieldCondition> TORBExpressionFilter::IndexConditions() const {
  TORBScanSearchConditionArray scan;
  expression_.GetScanConditions(scan);
  std::vector<TORBFieldCondition> out;
  for (const TORBScanSearchCondition& s : scan) {
    // Prefix tests and "<>" are left to the filter itself.
    if (s.Source != &source_ || s.PrefixLength >= 0 || s.Value.IsNull()) continue;
    const int kind = CompareKindOf(s.Operator);
    if (!kind) continue;
    out.push_back({s.FieldNo, kind, s.Value, s.CaseInsensitive});
  }
  return out;
}

}  // namespace orb
