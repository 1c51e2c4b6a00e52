// The SQL dialect's grammar: statements, clauses, table references and
// column definitions, with the positions of every error.
#include <cstdlib>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "sql/ORBSQLCommands.h"
#include "storage/ORBCompression.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// Messages the dialect reports; each takes the found text, line and column.
constexpr const char* kTokenExpected = "Token '%s' expected, but '%s' found at line %d, column %d";
// Fail reports this with the current token's text; the join parser instead passes the word ON or
// USING itself, with the position of the token after it.
constexpr const char* kUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
// Unlike the other messages this one takes no found text, only a line and a column, so FailEnd
// alone may pass it.
constexpr const char* kUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
constexpr const char* kObjectType = "Object type keyword expected, but '%s' found at line %d, column %d";
constexpr const char* kTableName = "Table name expected, but '%s' found at line %d, column %d";
constexpr const char* kFieldName = "Field name expected, but '%s' found at line %d, column %d";
constexpr const char* kOpenParen = "'(' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kCloseOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexName = "index name expected, but '%s' found at line %d, column %d";
constexpr const char* kIndexKeyword = "'INDEX' keyword expected, but '%s' found at line %d, column %d";

// A ttWord token whose first character is one of these operator characters is a symbol, not a
// name. IsNameToken rejects it, and SelectList and TableRef never take it as an alias.
bool IsSymbolWord(const TToken& t) {
  return t.TokenType == ttWord && !t.Text.empty() && std::string_view("<>=/*|+-?:").find(t.Text[0]) != std::string_view::npos;
}

// Reserved words that end or structure a clause; no other reserved word
// stops a name.
bool IsClauseWord(int16_t w) {
  // A reserved word left out of this list, such as TABLE or KEY, is accepted by IsNameToken as a
  // name, so a column may be called KEY. Each word listed here, such as FROM or WHERE, always ends
  // a name.
  switch (w) {
    case rwSELECT: case rwFROM: case rwWHERE: case rwGROUP: case rwHAVING: case rwORDER: case rwUNION:
    case rwEXCEPT: case rwMINUS: case rwINTERSECT: case rwJOIN: case rwINNER: case rwLEFT: case rwRIGHT:
    case rwFULL: case rwCROSS: case rwNATURAL: case rwON: case rwUSING: case rwAS: case rwINTO: case rwVALUES:
    case rwSET: case rwPASSWORD: case rwBY: case rwALL: case rwDISTINCT: case rwTOP: case rwAND: case rwOR:
    case rwNOT: case rwNULL: case rwTO: case rwOUTER: case rwCORRESPONDING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- helpers -----------------------------------------------------------------

void TORBSQLParser::Fail(int32_t code, const char* message) const {
  // Always throws. The message must take the current token's text, line and column in that order,
  // one %s and two %d, as every message passed to Fail does.
  throw EORBException::Fmt(code, message, Cur().Text, Cur().LineNum, Cur().ColumnNum);
}

// Throws with the position of the current token, which at the end of input is the lexer's end
// token.
void TORBSQLParser::FailEnd(int32_t code) const {
  throw EORBException::Fmt(code, kUnexpectedEnd, Cur().LineNum, Cur().ColumnNum);
}

// Gives a missing ')' its own code, 30604, and a message without the found text. It is used after
// parenthesized queries and, in VALUES, when the input ends before the list is closed.
void TORBSQLParser::ExpectParen() {
  if (Cur().TokenType != ttRightParen)
    throw EORBException::Fmt(30604, "Missing symbol ')' at line %d, column %d", Cur().LineNum, Cur().ColumnNum);
  Next();
}

// Always throws 30600, naming the expected text before the text found.
void TORBSQLParser::FailToken(const char* expected) const {
  throw EORBException::Fmt(30600, kTokenExpected, expected, Cur().Text, Cur().LineNum, Cur().ColumnNum);
}

// A bound parameter counts as a name only when its value is not NULL; Name then uses that value as
// a string. Strings and bracketed names always count, plain words unless they are symbols, and
// reserved words unless they are clause words.
bool TORBSQLParser::IsNameToken(const TToken& t) const {
  switch (t.TokenType) {
    case ttBracketedName: case ttString: return true;
    case ttParameter: return !t.ParamValue.IsNull();
    case ttWord: return !t.Text.empty() && !IsSymbolWord(t);
    case ttReservedWord: return !IsClauseWord(t.ReservedWord);
    default: return false;
  }
}

// Consumes the name and reports the caller's code and message if the token is no name. For
// example, FROM ? with the parameter bound to a string value yields that string as the table name.
std::string TORBSQLParser::Name(int32_t code, const char* message) {
  const TToken& t = Cur();
  if (!IsNameToken(t)) Fail(code, message);
  std::string name = t.TokenType == ttParameter ? t.ParamValue.AsString() : t.Text;
  Next();
  return name;
}

// Advances only on a match, so optional words such as OUTER, WORK or KEY cost nothing when absent.
bool TORBSQLParser::Accept(int16_t word) {
  if (!Cur().Is(word)) return false;
  Next();
  return true;
}

void TORBSQLParser::ExpectWord(int16_t word, const char* text) {
  if (!Accept(word)) FailToken(text);
}

// Checks the token type only, never the text.
void TORBSQLParser::ExpectSymbol(uint8_t tokenType, int32_t code, const char* message) {
  if (Cur().TokenType != tokenType) Fail(code, message);
  Next();
}

// Does not consume anything. Every command parser calls it last, so trailing text such as a second
// statement raises 20260.
void TORBSQLParser::ExpectEnd() {
  if (!lx_.AtEnd()) Fail(20260, "End of SQL command expected, but '%s' found at line %d, column %d");
}

// The expression reads from the same lexer and leaves it on the first token after the condition.
// Its Host is set before parsing so that the expression can turn to the host, such as the SQL
// context, for subqueries.
std::unique_ptr<TORBExpression> TORBSQLParser::Condition() {
  auto e = std::make_unique<TORBExpression>();
  e->Host = host_;
  e->ParseCondition(lx_);
  return e;
}

std::unique_ptr<TORBExpression> TORBSQLParser::Value() {
  auto e = std::make_unique<TORBExpression>();
  e->Host = host_;
  e->ParseValue(lx_);
  return e;
}

// Accepts an optional sign followed by an integer literal or a bound non-NULL parameter. The
// parser looks ahead instead of consuming, so an error is reported at the sign's position. For
// example, with -5 the sign gives ahead = 1 and n is 5; both tokens are consumed and the result is
// -5.
int64_t TORBSQLParser::IntegerValue(int32_t code) {
  const TToken& t = Cur();
  bool negative = false;
  size_t ahead = 0;
  if (t.IsSymbol("-") || t.IsSymbol("+")) {
    negative = t.IsSymbol("-");
    ahead = 1;
  }
  const TToken& n = Ahead(static_cast<int32_t>(ahead));
  int64_t v = 0;
  if (n.TokenType == ttInteger) {
    // errno is cleared so that an out-of-range literal, which sets it to ERANGE, fails with the
    // caller's code. The check on *end rejects any literal text that strtoll does not read to its
    // end.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(n.Text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') Fail(code, "Integer expected, but '%s' found at line %d, column %d");
    v = parsed;
  } else if (n.TokenType == ttParameter && !n.ParamValue.IsNull()) {
    // A parameter whose value cannot be converted to a large integer raises EORBException. It is
    // reported as the same "Integer expected" error with the caller's code.
    try {
      v = n.ParamValue.AsLargeInt();
    } catch (const EORBException&) {
      Fail(code, "Integer expected, but '%s' found at line %d, column %d");
    }
  } else {
    Fail(code, "Integer expected, but '%s' found at line %d, column %d");
  }
  // Consumes the sign, when one was read, and the number.
  for (size_t i = 0; i <= ahead; ++i) Next();
  return negative ? -v : v;
}

// A constant of a column option: any value expression that needs no record.
TORBVariant TORBSQLParser::ConstantValue(const char* what) {
  // The token is copied before Value() moves the lexer on, so that the error names the first token
  // of the expression and its position.
  const TToken start = Cur();
  if (start.TokenType == ttNone) FailEnd(30601);
  auto e = Value();
  // Only an expression that needs no record is allowed here. It is prepared and evaluated once,
  // and the value becomes the option's constant.
  if (!e->Root()->IsConstant())
    throw EORBException::Fmt(30602, "Constant value expected for %s, but '%s' found at line %d, column %d", what,
                             start.Text, start.LineNum, start.ColumnNum);
  e->Root()->Prepare();
  return e->GetValue(true);
}

// ---- dispatch ----------------------------------------------------------------

std::unique_ptr<TORBSQLCommand> TORBSQLParser::ParseCommand() {
  // A leading '(' starts a parenthesized query, so (SELECT ...) UNION SELECT ... is a query. ORDER
  // BY is read only here, after the whole set expression.
  const TToken& t = Cur();
  if (t.TokenType == ttNone) throw EORBException("Blank SQL command", 30145);
  if (t.Is(rwSELECT) || t.TokenType == ttLeftParen) {
    auto u = std::make_unique<TORBSQLUnion>();
    u->Query = ParseQueryExpression();
    ParseOrderBy(u->OrderBy);
    ExpectEnd();
    return u;
  }
  if (t.TokenType == ttReservedWord) {
    switch (t.ReservedWord) {
      case rwINSERT: return Insert();
      case rwUPDATE: return Update();
      case rwDELETE: return Delete();
      case rwCREATE: return Create();
      case rwDROP: return Drop();
      case rwALTER: return Alter();
      case rwRENAME: return Rename();
      case rwTRUNCATE: return Truncate();
      case rwSTART: case rwCOMMIT: case rwROLLBACK: return Transaction();
      default: break;
    }
  }
  // Any other token, such as an unknown word, raises 30153.
  Fail(30153, "SQL token expected, but '%s' found at line %d, column %d");
}

// ---- query expressions --------------------------------------------------------

namespace {

bool HasInto(const TORBSQLQueryExpr& q) { return q.Select && q.Select->HasInto; }

}  // namespace

// Called with the operator word as the current token, which Next consumes. Then come optional ALL
// and CORRESPONDING [BY (names)]. With term set the right operand is a QueryTerm, so INTERSECT
// binds tighter: A UNION B INTERSECT C becomes UNION(A, INTERSECT(B, C)).
std::unique_ptr<TORBSQLQueryExpr> TORBSQLParser::SetOperation(uint8_t op, std::unique_ptr<TORBSQLQueryExpr> left,
                                                              bool term) {
  Next();
  auto node = std::make_unique<TORBSQLQueryExpr>();
  node->Operation = op;
  node->All = Accept(rwALL);
  if (Accept(rwCORRESPONDING)) {
    node->Corresponding = true;
    if (Accept(rwBY)) {
      // Checked here so that a missing list raises a "Token '(' expected" error (30600) rather
      // than ParenNameList's own message.
      if (Cur().TokenType != ttLeftParen) FailToken("(");
      node->By = ParenNameList();
    }
  }
  node->Left = std::move(left);
  node->Right = term ? QueryTerm() : QueryPrimary();
  // Only each operand's own SELECT is examined. An operand that is itself a set operation had its
  // parts checked when its node was built.
  if (HasInto(*node->Left) || HasInto(*node->Right))
    throw EORBException(
        "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union select ...) "
        "instead",
        30603);
  return node;
}

// The loop makes the operators left-associative: A UNION B EXCEPT C becomes EXCEPT(UNION(A, B),
// C). MINUS builds the same node as EXCEPT.
std::unique_ptr<TORBSQLQueryExpr> TORBSQLParser::ParseQueryExpression() {
  auto left = QueryTerm();
  for (;;) {
    if (Cur().Is(rwUNION)) left = SetOperation(soUnion, std::move(left), true);
    else if (Cur().Is(rwEXCEPT) || Cur().Is(rwMINUS)) left = SetOperation(soExcept, std::move(left), true);
    else return left;
  }
}

// INTERSECT chains are also left-associative and are built below UNION and EXCEPT.
std::unique_ptr<TORBSQLQueryExpr> TORBSQLParser::QueryTerm() {
  auto left = QueryPrimary();
  while (Cur().Is(rwINTERSECT)) left = SetOperation(soIntersect, std::move(left), false);
  return left;
}

// Parentheses restart at a full query expression, so they override the operator precedence.
std::unique_ptr<TORBSQLQueryExpr> TORBSQLParser::QueryPrimary() {
  if (Cur().TokenType == ttLeftParen) {
    Next();
    auto q = ParseQueryExpression();
    ExpectParen();
    return q;
  }
  auto q = std::make_unique<TORBSQLQueryExpr>();
  q->Select = Select();
  return q;
}

// The clauses are read in this fixed order: DISTINCT or ALL, TOP n[, m], the select list, INTO,
// FROM, WHERE, GROUP BY, HAVING. FROM is optional. A clause out of order is left unread for the
// caller's ExpectEnd or ExpectParen to report.
std::unique_ptr<TORBSQLSelect> TORBSQLParser::Select() {
  if (!Cur().Is(rwSELECT)) FailToken("SELECT");
  Next();
  auto s = std::make_unique<TORBSQLSelect>();
  if (Accept(rwDISTINCT)) s->Distinct = true;
  else Accept(rwALL);
  if (Accept(rwTOP)) {
    s->TopCount = IntegerValue(30158);
    if (Cur().TokenType == ttComma) {
      Next();
      s->TopFirst = IntegerValue(30159);
    }
  }
  SelectList(*s);
  if (Accept(rwINTO)) {
    s->HasInto = true;
    s->Into = TableRef(false, false);
  }
  if (Accept(rwFROM)) FromClause(*s);
  if (Accept(rwWHERE)) s->Where = Condition();
  if (Accept(rwGROUP)) {
    ExpectWord(rwBY, "BY");
    s->GroupBy = FieldNameList();
  }
  if (Accept(rwHAVING)) s->Having = Condition();
  return s;
}

// Each item is "*", name.*, or an expression with an optional alias. After AS any name token is
// accepted. Without AS only a plain word or bracketed name is taken; reserved words arrive as
// ttReservedWord, so FROM after an expression is never taken as an alias.
void TORBSQLParser::SelectList(TORBSQLSelect& s) {
  for (;;) {
    TORBSelectListItem item;
    item.Pos = Here();
    const TToken& t = Cur();
    if (t.IsSymbol("*")) {
      item.AllColumns = true;
      Next();
    } else if (IsNameToken(t) && Ahead(1).TokenType == ttDot && Ahead(2).IsSymbol("*")) {
      item.AllColumns = true;
      item.TableName = t.TokenType == ttParameter ? t.ParamValue.AsString() : t.Text;
      Next();
      Next();
      Next();
    } else {
      // Reports a missing item before the expression parser sees it, as in SELECT FROM t or SELECT
      // a, FROM t.
      if (t.TokenType == ttNone || t.TokenType == ttComma || t.TokenType == ttRightParen ||
          (t.TokenType == ttReservedWord && (t.ReservedWord == rwFROM || t.ReservedWord == rwINTO)))
        Fail(30605, "Expression expected, but '%s' found at line %d, column %d");
      item.Expression = Value();
      if (Accept(rwAS)) {
        if (!IsNameToken(Cur())) Fail(30606, "Field pseudonym expected, but '%s' found at line %d, column %d");
        item.Alias = Name(30606, "Field pseudonym expected, but '%s' found at line %d, column %d");
      } else if (Cur().TokenType == ttWord && !IsSymbolWord(Cur())) {
        item.Alias = Cur().Text;
        Next();
      } else if (Cur().TokenType == ttBracketedName) {
        item.Alias = Cur().Text;
        Next();
      }
    }
    s.Items.push_back(std::move(item));
    if (Cur().TokenType != ttComma) break;
    Next();
  }
}

// allowSubquery admits a parenthesized query, as in FROM. A dotted pair moves the first name into
// DatabaseFile: sales.orders o gives file sales, table orders, alias o. MEMORY may prefix the
// name. PASSWORD follows any alias, applies only to named tables, and must be a quoted string.
TORBTableReference TORBSQLParser::TableRef(bool allowSubquery, bool allowAlias) {
  TORBTableReference r;
  r.Pos = Here();
  if (allowSubquery && Cur().TokenType == ttLeftParen) {
    Next();
    r.Subquery = ParseQueryExpression();
    ExpectParen();
  } else {
    r.InMemory = Accept(rwMEMORY);
    r.TableName = Name(30607, kTableName);
    if (Cur().TokenType == ttDot) {
      Next();
      r.DatabaseFile = std::move(r.TableName);
      r.TableName = Name(30607, kTableName);
    }
  }
  if (allowAlias) {
    if (Accept(rwAS)) {
      r.Alias = Name(30606, "Field pseudonym expected, but '%s' found at line %d, column %d");
    } else if (Cur().TokenType == ttWord && !IsSymbolWord(Cur())) {
      r.Alias = Cur().Text;
      Next();
    } else if (Cur().TokenType == ttBracketedName) {
      r.Alias = Cur().Text;
      Next();
    }
  }
  if (!r.Subquery && Accept(rwPASSWORD)) {
    if (Cur().TokenType != ttString)
      Fail(30608, "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
    r.Password = Cur().Text;
    r.HasPassword = true;
    Next();
  }
  return r;
}

// A comma adds an inner join marked Comma, with no condition. Otherwise an optional NATURAL is
// followed by an optional INNER, LEFT, RIGHT, FULL or CROSS, with OUTER allowed after the three
// outer kinds. A word read without a JOIN after it raises "Token 'JOIN' expected".
void TORBSQLParser::FromClause(TORBSQLSelect& s) {
  s.From = std::make_unique<TORBTableReference>(TableRef(true, true));
  for (;;) {
    TORBJoinClause j;
    j.Pos = Here();
    if (Cur().TokenType == ttComma) {
      Next();
      j.Comma = true;
      j.Kind = jkInner;
      j.Table = TableRef(true, true);
      s.Joins.push_back(std::move(j));
      continue;
    }
    bool sawWord = false;
    if (Accept(rwNATURAL)) {
      j.Natural = true;
      sawWord = true;
    }
    if (Accept(rwINNER)) {
      j.Kind = jkInner;
      sawWord = true;
    } else if (Accept(rwLEFT)) {
      j.Kind = jkLeft;
      Accept(rwOUTER);
      sawWord = true;
    } else if (Accept(rwRIGHT)) {
      j.Kind = jkRight;
      Accept(rwOUTER);
      sawWord = true;
    } else if (Accept(rwFULL)) {
      j.Kind = jkFull;
      Accept(rwOUTER);
      sawWord = true;
    } else if (Accept(rwCROSS)) {
      j.Kind = jkCross;
      sawWord = true;
    }
    // When neither JOIN nor a join word follows, the FROM clause ends, leaving a word such as
    // WHERE to Select.
    if (!Cur().Is(rwJOIN)) {
      if (sawWord) FailToken("JOIN");
      break;
    }
    Next();
    j.Table = TableRef(true, true);
    if (Accept(rwON)) {
      // ON and USING are refused after CROSS or NATURAL joins. For other kinds neither is required
      // here.
      if (j.Kind == jkCross || j.Natural) throw EORBException::Fmt(30609, kUnexpectedToken, "ON", Cur().LineNum, Cur().ColumnNum);
      j.On = Condition();
    } else if (Accept(rwUSING)) {
      if (j.Kind == jkCross || j.Natural) throw EORBException::Fmt(30609, kUnexpectedToken, "USING", Cur().LineNum, Cur().ColumnNum);
      if (Cur().TokenType != ttLeftParen) FailToken("(");
      j.Using = ParenNameList();
    }
    s.Joins.push_back(std::move(j));
  }
}

// Reads a GROUP BY list of one or more names, each optionally qualified as table.field.
std::vector<TORBFieldName> TORBSQLParser::FieldNameList() {
  std::vector<TORBFieldName> out;
  for (;;) {
    TORBFieldName f;
    f.Pos = Here();
    f.Field = Name(30610, kFieldName);
    if (Cur().TokenType == ttDot) {
      Next();
      f.Table = std::move(f.Field);
      f.Field = Name(30610, kFieldName);
    }
    out.push_back(std::move(f));
    if (Cur().TokenType != ttComma) break;
    Next();
  }
  return out;
}

// Requires at least one name. After each name only ',' or ')' may follow, or 30612 is raised.
std::vector<std::string> TORBSQLParser::ParenNameList() {
  ExpectSymbol(ttLeftParen, 30611, kOpenParen);
  std::vector<std::string> out;
  for (;;) {
    out.push_back(Name(30610, kFieldName));
    if (Cur().TokenType == ttComma) {
      Next();
      continue;
    }
    ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
    return out;
  }
}

// Each item is either an integer literal, taken as a column number, or an optionally qualified
// name; expressions raise 30613. DESC sets Descending, while ASC is accepted and leaves it
// unchanged.
void TORBSQLParser::ParseOrderBy(std::vector<TORBSortSpecification>& out) {
  if (!Accept(rwORDER)) return;
  ExpectWord(rwBY, "BY");
  for (;;) {
    TORBSortSpecification s;
    s.Pos = Here();
    if (Cur().TokenType == ttInteger) {
      s.ColumnNo = static_cast<int32_t>(std::strtol(Cur().Text.c_str(), nullptr, 10));
      Next();
    } else if (IsNameToken(Cur())) {
      s.FieldName = Name(30613, "Sort item expected, but '%s' found at line %d, column %d");
      if (Cur().TokenType == ttDot) {
        Next();
        s.TableName = std::move(s.FieldName);
        s.FieldName = Name(30610, kFieldName);
      }
    } else {
      Fail(30613, "Sort item expected, but '%s' found at line %d, column %d");
    }
    if (Accept(rwDESC)) s.Descending = true;
    else Accept(rwASC);
    out.push_back(std::move(s));
    if (Cur().TokenType != ttComma) break;
    Next();
  }
}

// ---- data changes ---------------------------------------------------------------

std::unique_ptr<TORBSQLCommand> TORBSQLParser::Insert() {
  Next();
  ExpectWord(rwINTO, "INTO");
  auto c = std::make_unique<TORBSQLInsert>();
  c->Table = TableRef(false, true);
  // The lookahead separates a field list from a parenthesized query: (SELECT or (( starts a query.
  // So INSERT INTO t (a, b) VALUES (1, 2) reads a field list, while INSERT INTO t (SELECT ...)
  // reads none.
  if (Cur().TokenType == ttLeftParen && !Ahead(1).Is(rwSELECT) && Ahead(1).TokenType != ttLeftParen) {
    Next();
    for (;;) {
      TORBFieldName f;
      f.Pos = Here();
      f.Field = Name(30610, kFieldName);
      c->Fields.push_back(std::move(f));
      if (Cur().TokenType == ttComma) {
        Next();
        continue;
      }
      ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
      break;
    }
  }
  c->ValuesPos = Here();
  if (Accept(rwVALUES)) {
    ExpectSymbol(ttLeftParen, 30611, kOpenParen);
    for (;;) {
      // At the end of input this reports the missing ')' (30604) instead of an error from the
      // expression parser.
      if (Cur().TokenType == ttNone) ExpectParen();
      c->Values.push_back(Value());
      if (Cur().TokenType == ttComma) {
        Next();
        continue;
      }
      ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
      break;
    }
    // Counts are compared only when a field list was given. For example, (a, b) VALUES (1) reports
    // 2 <> 1 at the position where VALUES begins.
    if (!c->Fields.empty() && c->Fields.size() != c->Values.size())
      throw EORBException::Fmt(30614,
                               "Number of field names doesn't equal to the number of field values: %d <> %d. Found "
                               "at line %d, column %d",
                               static_cast<int64_t>(c->Fields.size()), static_cast<int64_t>(c->Values.size()),
                               c->ValuesPos.Line, c->ValuesPos.Column);
  } else if (Cur().Is(rwSELECT) || Cur().TokenType == ttLeftParen) {
    c->Query = ParseQueryExpression();
  } else {
    FailToken("VALUES");
  }
  ExpectEnd();
  return c;
}

// Each SET item is an optionally qualified field, '=', then a value expression; items are
// separated by commas. WHERE is optional.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::Update() {
  Next();
  auto c = std::make_unique<TORBSQLUpdate>();
  c->Table = TableRef(false, true);
  ExpectWord(rwSET, "SET");
  for (;;) {
    TORBSetItem item;
    item.Field.Pos = Here();
    item.Field.Field = Name(30610, kFieldName);
    if (Cur().TokenType == ttDot) {
      Next();
      item.Field.Table = std::move(item.Field.Field);
      item.Field.Field = Name(30610, kFieldName);
    }
    if (!Cur().IsSymbol("=")) FailToken("=");
    Next();
    item.Value = Value();
    c->Items.push_back(std::move(item));
    if (Cur().TokenType != ttComma) break;
    Next();
  }
  if (Accept(rwWHERE)) c->Where = Condition();
  ExpectEnd();
  return c;
}

std::unique_ptr<TORBSQLCommand> TORBSQLParser::Delete() {
  Next();
  ExpectWord(rwFROM, "FROM");
  auto c = std::make_unique<TORBSQLDelete>();
  c->Table = TableRef(false, true);
  if (Accept(rwWHERE)) c->Where = Condition();
  ExpectEnd();
  return c;
}

// ---- schema -------------------------------------------------------------------

std::unique_ptr<TORBSQLCommand> TORBSQLParser::Create() {
  // CreateTable consumes the word TABLE itself, while CreateIndex accepts UNIQUE and INDEX itself.
  // This is why only the check is made here. End of input gives 30148 and any other word 30147.
  Next();
  if (Cur().Is(rwTABLE)) return CreateTable();
  if (Cur().Is(rwUNIQUE) || Cur().Is(rwINDEX)) return CreateIndex();
  if (lx_.AtEnd()) FailEnd(30148);
  Fail(30147, kObjectType);
}

// Reads a parenthesized, comma-separated list in which a repeated option overwrites the earlier
// one. NOMINVALUE stores 0 and NOMAXVALUE INT64_MAX. A type word is accepted only while DataType
// is 12; INTEGER keeps that value, so another type word may still follow it, but after any other
// entry none can.
void TORBSQLParser::AutoincOptions(TSQLFieldDef& f) {
  ExpectSymbol(ttLeftParen, 30611, kOpenParen);
  for (;;) {
    const TToken& t = Cur();
    if (t.Is(rwINCREMENT)) {
      Next();
      f.HasIncrement = true;
      f.Increment = IntegerValue(30615);
    } else if (t.Is(rwINITIALVALUE) || t.Is(rwSTARTVALUE)) {
      Next();
      f.HasInitialValue = true;
      f.InitialValue = IntegerValue(30615);
    } else if (t.Is(rwMINVALUE)) {
      Next();
      f.HasAutoincMin = true;
      f.AutoincMin = IntegerValue(30615);
    } else if (t.Is(rwMAXVALUE)) {
      Next();
      f.HasAutoincMax = true;
      f.AutoincMax = IntegerValue(30615);
    } else if (t.Is(rwNOMINVALUE)) {
      Next();
      f.HasAutoincMin = true;
      f.AutoincMin = 0;
    } else if (t.Is(rwNOMAXVALUE)) {
      Next();
      f.HasAutoincMax = true;
      f.AutoincMax = INT64_MAX;
    } else if (t.Is(rwCYCLED) || t.Is(rwNOCYCLED)) {
      f.HasCycled = true;
      f.Cycled = t.Is(rwCYCLED);
      Next();
    } else if (f.DataType == 12 && (t.TokenType == ttWord || t.TokenType == ttReservedWord)) {
      static const struct {
        const char* Name;
        uint8_t Declared;
      } kinds[] = {{"SHORTINT", 13}, {"SMALLINT", 14}, {"INTEGER", 12}, {"LARGEINT", 16},
                   {"BYTE", 17},     {"WORD", 18},     {"CARDINAL", 19}};
      bool found = false;
      for (const auto& k : kinds)
        if (SameName(t.Text, k.Name)) {
          f.DataType = k.Declared;
          found = true;
        }
      if (!found)
        throw EORBException::Fmt(30616, "Unsupported Autoinc DataType (%s) found at line %d, column %d", t.Text,
                                 t.LineNum, t.ColumnNum);
      Next();
    } else {
      Fail(30609, kUnexpectedToken);
    }
    if (Cur().TokenType == ttComma) {
      Next();
      continue;
    }
    ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
    return;
  }
}

// DeclaredByName returns 0 for an unknown type. String and byte-array types require (n), except
// declared type 36. For other types (n) is read only when '(' is followed by an integer, so an
// autoinc type followed by (INCREMENT 2) leaves the parenthesis to AutoincOptions.
void TORBSQLParser::ColumnType(TSQLFieldDef& f) {
  const TToken& t = Cur();
  if (t.TokenType != ttWord && t.TokenType != ttReservedWord)
    Fail(30617, "Field type expected, but '%s' found at line %d, column %d");
  f.DataType = DeclaredByName(t.Text);
  if (f.DataType == 0)
    throw EORBException::Fmt(30618, "Unknown field type '%s' at line %d, column %d", t.Text, t.LineNum, t.ColumnNum);
  Next();
  const uint8_t storage = StorageOfDeclared(f.DataType);
  const bool needsSize = (IsStringStorage(storage) || IsByteArrayDeclared(f.DataType)) && f.DataType != 36;
  if (needsSize || (Cur().TokenType == ttLeftParen && Ahead(1).TokenType == ttInteger)) {
    ExpectSymbol(ttLeftParen, 30611, kOpenParen);
    if (Cur().TokenType != ttInteger) Fail(30619, "Decimal constant expected, but '%s' found at line %d, column %d");
    f.Size = static_cast<int32_t>(std::strtol(Cur().Text.c_str(), nullptr, 10));
    Next();
    ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
  }
  if (IsAutoincDeclared(f.DataType) && Cur().TokenType == ttLeftParen) AutoincOptions(f);
}

// IF NOT EXISTS is recognized only as all three words, so a column that is itself named IF still
// parses. Options follow in any order until ',', ')' or the end. A repeated option overwrites the
// earlier one, except DEFAULT.
TSQLFieldDef TORBSQLParser::ColumnDef() {
  TSQLFieldDef f;
  if (Cur().Is(rwIF) && Ahead(1).Is(rwNOT) && Ahead(2).Is(rwEXISTS)) {
    Next();
    Next();
    Next();
    f.IfNotExists = true;
  }
  f.Pos = Here();
  f.Name = Name(30610, kFieldName);
  ColumnType(f);
  for (;;) {
    const TToken& t = Cur();
    // The caller decides whether the token that ended the options is allowed there.
    if (t.TokenType == ttNone || t.TokenType == ttComma || t.TokenType == ttRightParen) return f;
    if (t.Is(rwNOT)) {
      Next();
      if (!Cur().Is(rwNULL)) Fail(30620, "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d");
      Next();
      f.HasNullability = true;
      f.NotNull = true;
    } else if (t.Is(rwNULL)) {
      Next();
      f.HasNullability = true;
      f.NotNull = false;
    } else if (t.Is(rwDEFAULT)) {
      // A second DEFAULT raises 30621 with the column's name instead of overwriting the first.
      if (f.HasDefault) throw EORBException::Fmt(30621, "default value for column '%s' declared twice", f.Name);
      Next();
      f.HasDefault = true;
      f.DefaultValue = ConstantValue("DEFAULT");
    } else if (t.Is(rwMINVALUE)) {
      Next();
      f.HasMinValue = true;
      f.MinValue = ConstantValue("MINVALUE");
    } else if (t.Is(rwMAXVALUE)) {
      Next();
      f.HasMaxValue = true;
      f.MaxValue = ConstantValue("MAXVALUE");
    } else if (t.Is(rwNOMINVALUE)) {
      // NOMINVALUE and NOMAXVALUE mark the bound as given, with a NULL value.
      Next();
      f.HasMinValue = true;
      f.MinValue = TORBVariant();
    } else if (t.Is(rwNOMAXVALUE)) {
      Next();
      f.HasMaxValue = true;
      f.MaxValue = TORBVariant();
    } else if (t.Is(rwPRIMARY)) {
      Next();
      Accept(rwKEY);
      f.PrimaryKey = true;
    } else if (t.Is(rwUNIQUE)) {
      Next();
      f.Unique = true;
    } else if (t.Is(rwBLOBBLOCKSIZE)) {
      Next();
      f.HasBlobBlockSize = true;
      f.BlobBlockSize = static_cast<int32_t>(IntegerValue(30615));
    } else if (t.Is(rwBLOBCOMPRESSIONMODE)) {
      Next();
      f.HasBlobCompressionMode = true;
      f.BlobCompressionMode = static_cast<uint8_t>(IntegerValue(30615));
    } else if (t.Is(rwBLOBCOMPRESSIONALGORITHM)) {
      Next();
      const TToken& a = Cur();
      // CompressionAlgorithmByName's 0 is accepted only when the word is NONE. Any other name that
      // yields 0, or a token that is not a word or string, raises 30609.
      const uint8_t algorithm = CompressionAlgorithmByName(a.Text);
      if ((a.TokenType != ttWord && a.TokenType != ttString && a.TokenType != ttReservedWord) ||
          (algorithm == 0 && !SameName(a.Text, "NONE")))
        Fail(30609, kUnexpectedToken);
      f.HasBlobCompressionAlgorithm = true;
      f.BlobCompressionAlgorithm = algorithm;
      Next();
    } else {
      Fail(30609, kUnexpectedToken);
    }
  }
}

// After each column name, ASC, DESC, CASE and NOCASE may follow in any number and order, and the
// last of each pair wins. For example, a DESC NOCASE sets Descending and CaseInsensitive.
void TORBSQLParser::IndexColumns(TSQLIndexDef& ix) {
  ExpectSymbol(ttLeftParen, 30611, kOpenParen);
  for (;;) {
    TSQLIndexColumn c;
    c.Field = Name(30610, kFieldName);
    for (;;) {
      if (Accept(rwASC)) c.Descending = false;
      else if (Accept(rwDESC)) c.Descending = true;
      else if (Accept(rwCASE)) c.CaseInsensitive = false;
      else if (Accept(rwNOCASE)) c.CaseInsensitive = true;
      else break;
    }
    ix.Columns.push_back(std::move(c));
    if (Cur().TokenType == ttComma) {
      Next();
      continue;
    }
    ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
    return;
  }
}

// Column definitions, PRIMARY [KEY] and [UNIQUE] INDEX entries may be mixed in any order inside
// the parentheses. An index name is read only when the next token is not '(', so index names are
// optional here.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::CreateTable() {
  Next();  // TABLE
  auto c = std::make_unique<TORBDDLCreateTable>();
  if (Cur().Is(rwIF)) {
    Next();
    ExpectWord(rwNOT, "NOT");
    ExpectWord(rwEXISTS, "EXISTS");
    c->IfNotExists = true;
  }
  c->Table = TableRef(false, false);
  ExpectSymbol(ttLeftParen, 30611, kOpenParen);
  for (;;) {
    if (Cur().Is(rwPRIMARY)) {
      Next();
      Accept(rwKEY);
      TSQLIndexDef ix;
      ix.Primary = true;
      if (Cur().TokenType != ttLeftParen) ix.Name = Name(30622, kIndexName);
      IndexColumns(ix);
      c->Indexes.push_back(std::move(ix));
    } else if (Cur().Is(rwUNIQUE) || Cur().Is(rwINDEX)) {
      TSQLIndexDef ix;
      if (Accept(rwUNIQUE)) {
        ix.Unique = true;
        // UNIQUE must be followed by INDEX, which the Next below consumes.
        if (!Cur().Is(rwINDEX)) Fail(30623, kIndexKeyword);
      }
      Next();
      if (Cur().TokenType != ttLeftParen) ix.Name = Name(30622, kIndexName);
      IndexColumns(ix);
      c->Indexes.push_back(std::move(ix));
    } else {
      c->FieldDefs.push_back(ColumnDef());
    }
    if (Cur().TokenType == ttComma) {
      Next();
      continue;
    }
    ExpectSymbol(ttRightParen, 30612, kCloseOrComma);
    break;
  }
  ExpectEnd();
  return c;
}

// Unlike inside CREATE TABLE, the index name is required here, and the table takes neither alias
// nor subquery.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::CreateIndex() {
  auto c = std::make_unique<TORBDDLCreateIndex>();
  if (Accept(rwUNIQUE)) c->Index.Unique = true;
  if (!Accept(rwINDEX)) Fail(30623, kIndexKeyword);
  c->Index.Name = Name(30622, kIndexName);
  if (!Accept(rwON)) Fail(30624, "'ON' keyword expected, but '%s' found at line %d, column %d");
  c->Table = TableRef(false, false);
  IndexColumns(c->Index);
  ExpectEnd();
  return c;
}

// DROP TABLE takes an optional IF EXISTS. DROP INDEX takes dotted names and an optional quoted
// PASSWORD.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::Drop() {
  Next();
  if (Accept(rwTABLE)) {
    auto c = std::make_unique<TORBDDLDropTable>();
    if (Cur().Is(rwIF)) {
      Next();
      ExpectWord(rwEXISTS, "EXISTS");
      c->IfExists = true;
    }
    c->Table = TableRef(false, false);
    ExpectEnd();
    return c;
  }
  if (Accept(rwINDEX)) {
    auto c = std::make_unique<TORBDDLDropIndex>();
    c->Table.Pos = Here();
    c->Table.InMemory = Accept(rwMEMORY);
    // Up to three dotted names are read: the last is the index, the one before it the table, and a
    // third, leading one the database file. sales.orders.byDate gives all three, orders.byDate no
    // file, and a single name raises "Token '.' expected".
    std::vector<std::string> parts{Name(30607, kTableName)};
    while (Cur().TokenType == ttDot && parts.size() < 3) {
      Next();
      parts.push_back(Name(30622, kIndexName));
    }
    if (parts.size() < 2) FailToken(".");
    c->IndexName = parts.back();
    c->Table.TableName = parts[parts.size() - 2];
    if (parts.size() == 3) c->Table.DatabaseFile = parts[0];
    if (Accept(rwPASSWORD)) {
      if (Cur().TokenType != ttString)
        Fail(30608, "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
      c->Table.Password = Cur().Text;
      c->Table.HasPassword = true;
      Next();
    }
    ExpectEnd();
    return c;
  }
  if (lx_.AtEnd()) FailEnd(30150);
  Fail(30149, kObjectType);
}

// COLUMN is optional after each action word. ADD and MODIFY take a full column definition, DROP a
// name, and RENAME a name TO a new name. Pos is reset after DROP and RENAME so that it points at
// the column name.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::Alter() {
  Next();
  if (!Cur().Is(rwTABLE)) {
    if (lx_.AtEnd()) FailEnd(30152);
    Fail(30151, kObjectType);
  }
  Next();
  auto c = std::make_unique<TORBDDLAlterTable>();
  c->Table = TableRef(false, false);
  for (;;) {
    TORBAlterAction a;
    a.Pos = Here();
    if (Accept(rwADD)) {
      Accept(rwCOLUMN);
      a.Kind = akAdd;
      a.Field = ColumnDef();
    } else if (Accept(rwDROP)) {
      Accept(rwCOLUMN);
      a.Kind = akDrop;
      a.Pos = Here();
      a.Name = Name(30610, kFieldName);
    } else if (Accept(rwMODIFY)) {
      Accept(rwCOLUMN);
      a.Kind = akModify;
      a.Field = ColumnDef();
    } else if (Accept(rwRENAME)) {
      Accept(rwCOLUMN);
      a.Kind = akRename;
      a.Pos = Here();
      a.Name = Name(30610, kFieldName);
      ExpectWord(rwTO, "TO");
      a.NewName = Name(30610, kFieldName);
    } else {
      Fail(30625, "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d");
    }
    c->Actions.push_back(std::move(a));
    if (Cur().TokenType != ttComma) break;
    Next();
  }
  ExpectEnd();
  return c;
}

// TABLE is optional. The new name is a single name, with no database or MEMORY prefix.
std::unique_ptr<TORBSQLCommand> TORBSQLParser::Rename() {
  Next();
  Accept(rwTABLE);
  auto c = std::make_unique<TORBDDLRenameTable>();
  c->Table = TableRef(false, false);
  ExpectWord(rwTO, "TO");
  c->NewName = Name(30607, kTableName);
  ExpectEnd();
  return c;
}

std::unique_ptr<TORBSQLCommand> TORBSQLParser::Truncate() {
  Next();
  Accept(rwTABLE);
  auto c = std::make_unique<TORBDDLTruncateTable>();
  c->Table = TableRef(false, false);
  ExpectEnd();
  return c;
}

// Reached only for START, COMMIT or ROLLBACK, so the last branch consumes ROLLBACK. FLUSH is
// recorded only after COMMIT [WORK].
std::unique_ptr<TORBSQLCommand> TORBSQLParser::Transaction() {
  std::unique_ptr<TORBSQLCommand> c;
  if (Accept(rwSTART)) {
    ExpectWord(rwTRANSACTION, "TRANSACTION");
    c = std::make_unique<TORBSQLStartTransaction>();
  } else if (Accept(rwCOMMIT)) {
    Accept(rwWORK);
    auto commit = std::make_unique<TORBSQLCommit>();
    commit->Flush = Accept(rwFLUSH);
    c = std::move(commit);
  } else {
    Next();  // ROLLBACK
    Accept(rwWORK);
    c = std::make_unique<TORBSQLRollback>();
  }
  ExpectEnd();
  return c;
}

}  // namespace orb
