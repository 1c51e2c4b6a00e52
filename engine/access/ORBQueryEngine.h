// What the query component needs of the SQL processor. The SQL layer above
// implements it; this layer only declares the maker, so it includes nothing
// of that layer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orb/ORBTable.h"

namespace orb {

class TORBLocalCursor;

class TORBQueryEngine {
 public:
  virtual ~TORBQueryEngine() = default;
  // Runs the text's statements on the open database. A cursor over the
  // rows of the last SELECT (read-only, owned by the caller but living on
  // this engine's scratch store), or null when no statement was a SELECT.
  virtual std::unique_ptr<TORBLocalCursor> Run(TORBDatabase& database, const std::string& sql,
                                               const std::vector<TORBParam>& params, int64_t& rowsAffected) = 0;
};

// Defined by the SQL layer.
std::unique_ptr<TORBQueryEngine> MakeQueryEngine();

}  // namespace orb
