// The processor's loop over the commands of a text.
#include "sql/ORBSQLProcessor.h"

#include "orb/ORBExcept.h"

namespace orb {

std::unique_ptr<TORBSQLRowSet> TORBSQLProcessor::Execute() {
  rowsAffected_ = 0;
  TORBLexer lexer(sql_, &Params);
  if (!lexer.NextCommand()) throw EORBException("Blank SQL command", 30146);
  TORBSQLContext ctx(db_, lexer);
  std::unique_ptr<TORBSQLRowSet> result;
  do {
    // The command's subqueries refer to the context: it goes first.
    std::unique_ptr<TORBSQLCommand> command = TORBSQLParser(lexer, &ctx).ParseCommand();
    command->Execute(ctx);
    rowsAffected_ += command->RowsAffected;
    if (ctx.Result) result = std::move(ctx.Result);
  } while (lexer.NextCommand());
  return result;
}

}  // namespace orb
