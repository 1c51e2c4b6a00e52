// The query component's engine: runs the processor and stores the rows of
// the last SELECT in a table of the process's scratch database, which the
// component reads through a read-only cursor.
#include <algorithm>

#include "access/ORBQueryEngine.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "sql/ORBSQLProcessor.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// TSQLQueryEngine keeps one scratch session, scratch_, for all of its runs; Run executes the text
// and Store copies the result rows into a new table of that session.
class TSQLQueryEngine : public TORBQueryEngine {
 public:
  std::unique_ptr<TORBLocalCursor> Run(TORBDatabase& database, const std::string& sql,
                                       const std::vector<TORBParam>& params, int64_t& rowsAffected) override {
    // rowsAffected is set on both paths: when a later command throws, the total still counts the
    // commands that already ran before the exception is rethrown.
    rowsAffected = 0;
    TORBSQLProcessor p(database);
    for (const TORBParam& param : params) p.Params.Add(param.Name, param.Value);
    p.SetSQL(sql);
    std::unique_ptr<TORBSQLRowSet> rows;
    try {
      rows = p.Execute();
    } catch (...) {
      rowsAffected = p.RowsAffected();
      throw;
    }
    rowsAffected = p.RowsAffected();
    // A text with no SELECT yields no cursor at all, not an empty one.
    if (!rows) return nullptr;
    return Store(*rows);
  }

 private:
  std::unique_ptr<TORBLocalCursor> Store(const TORBSQLRowSet& rows) {
    scratch_.DatabaseName = "TEMP";
    scratch_.SetConnected(true);
    TORBFieldDefs fields;
    for (const TORBSQLColumn& c : rows.Columns) {
      uint8_t d = c.Declared;
      // A declared type of 0, or one whose storage differs from the column's actual storage, is
      // replaced by the declared type derived from that storage; an autoinc declared type is then
      // reduced to the plain type of the same storage.
      if (d == 0 || StorageOfDeclared(d) != c.Type) d = DeclaredOfStorage(c.Type);
      if (IsAutoincDeclared(d)) d = DeclaredOfStorage(StorageOfDeclared(d));
      TORBFieldDef f;
      f.Name = c.Name;
      const uint8_t storage = StorageOfDeclared(d);
      // String and byte-array columns get their reported size, at least 1; every other type gets
      // size 0.
      f.SetType(d, IsStringStorage(storage) || IsByteArrayDeclared(d) ? std::max<int32_t>(c.Size, 1) : 0);
      fields.Add(f);
    }
    std::string name;
    // Picks a random suffix from 0 to 999999 and draws again while that name already exists in the
    // scratch database.
    do name = "TEMPORARY_TABLE_" + std::to_string(RandomRange(0, 999999));
    while (scratch_.TableExists(name));
    auto cursor = std::make_unique<TORBLocalCursor>(scratch_, name);
    cursor->AutoCreate = true;
    cursor->OpenTable(fields, {}, {});
    // The table goes with its last cursor: this one, handed to the caller.
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordBufferSize()), 0);
    cursor->RecordBuffer = buffer.data();
    for (const TORBSQLRow& row : rows.Rows) {
      cursor->InitRecordBuffer(buffer.data(), false);
      for (size_t i = 0; i < row.size(); ++i) WriteFieldValue(*cursor, static_cast<int>(i), row[i]);
      cursor->Post(true);
      // Each Post is checked at once, so the first failing row stops the copy with the cursor's
      // own code and text.
      if (cursor->LastErrorCode != 0) throw EORBEngineError(cursor->LastErrorCode, cursor->LastErrorText);
    }
    cursor->RecordBuffer = nullptr;
    // The caller gets a read-only cursor already on its first row.
    cursor->ReadOnly = true;
    cursor->First();
    return cursor;
  }

  TORBLocalSession scratch_;
};

}  // namespace

std::unique_ptr<TORBQueryEngine> MakeQueryEngine() { return std::make_unique<TSQLQueryEngine>(); }

}  // namespace orb
