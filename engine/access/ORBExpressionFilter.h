// A filter text in the engine's language as a table cursor's record filter.
#pragma once
#include <string>

#include "access/ORBTableRecordSource.h"
#include "expr/ORBExpression.h"
#include "tables/ORBRecordFilter.h"

namespace orb {

// The key search kind (ckEqual..ckGreaterOrEqual) a scan condition's
// operator asks for; 0 for one that no key search serves ("<>").
int CompareKindOf(uint8_t exprOperator);

class TORBExpressionFilter : public TORBRecordFilter {
 public:
  // Parses and binds the text ("Field '%s' not found" and the parse errors).
  TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& text,
                       bool caseInsensitive = false, bool partialCompare = false);
  // The key condition of a Locate: field = value for each of the fields
  // (names split by ';'), the last one a prefix with `partialKey`.
  TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& keyFields,
                       const std::vector<TORBVariant>& keyValues, bool caseInsensitive, bool partialKey);
  // One comparison of a field with a value (kinds of key searches, 1..5).
  TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, const std::string& fieldName, int kind,
                       const TORBVariant& value);
  // A parsed condition whose field references are unbound and unqualified.
  TORBExpressionFilter(TORBTableData& table, TORBTableCursor& cursor, TORBExprNodePtr condition);
  bool Accepts() override { return expression_.GetBooleanValue(); }
  std::vector<TORBFieldCondition> IndexConditions() const override;

 private:
  TORBTableRecordSource source_;
  TORBExpression expression_;
};

}  // namespace orb
