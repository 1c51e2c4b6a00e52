// Table and index statements through the table component, and the
// transaction statements through the database component.
#include <algorithm>

#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "sql/ORBSQLEngine.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// Codes used when a statement is refused inside a transaction: kRefuseTable serves drop, truncate
// and rename, and kRefuseCreate serves both create and alter.
constexpr int32_t kRefuseCreate = 20182, kRefuseAddIndex = 20175, kRefuseDeleteIndex = 20177,
                  kRefuseTable = 20256;

// Always copies name, type, size and NotNull (as Required); each optional attribute is copied only
// when its Has flag is set, so otherwise the TORBAdvFieldDef default stays.
TORBAdvFieldDef AdvField(const TSQLFieldDef& f) {
  TORBAdvFieldDef a;
  a.Name = f.Name;
  a.DataType = f.DataType;
  a.Size = f.Size;
  a.Required = f.NotNull;
  if (f.HasDefault) a.DefaultValue = f.DefaultValue;
  if (f.HasMinValue) a.MinValue = f.MinValue;
  if (f.HasMaxValue) a.MaxValue = f.MaxValue;
  if (f.HasIncrement) a.AutoincIncrement = f.Increment;
  if (f.HasInitialValue) a.AutoincInitialValue = f.InitialValue;
  if (f.HasAutoincMin) a.AutoincMinValue = f.AutoincMin;
  if (f.HasAutoincMax) a.AutoincMaxValue = f.AutoincMax;
  if (f.HasCycled) a.AutoincCycled = f.Cycled;
  if (f.HasBlobBlockSize) a.BlobBlockSize = f.BlobBlockSize;
  if (f.HasBlobCompressionMode) a.BlobCompressionMode = f.BlobCompressionMode;
  if (f.HasBlobCompressionAlgorithm) a.BlobCompressionAlgorithm = f.BlobCompressionAlgorithm;
  return a;
}

// Puts the separator only between items, so {"A","B"} with ";" gives "A;B" and an empty list gives
// "".
std::string Joined(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : sep) + n;
  return out;
}

// Splits on ';' or ','; the appended ';' flushes the last item. Leading spaces and empty items are
// dropped, but trailing spaces are kept, so "A, B,,C " gives A, B and "C ".
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : list + ";") {
    if (ch == ';' || ch == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (ch != ' ' || !cur.empty()) {
      cur += ch;
    }
  }
  return out;
}

TORBAdvIndexDef AdvIndex(const TSQLIndexDef& ix) {
  TORBAdvIndexDef a;
  std::vector<std::string> names, desc, caseIns;
  for (const TSQLIndexColumn& c : ix.Columns) {
    names.push_back(c.Field);
    if (c.Descending) desc.push_back(c.Field);
    if (c.CaseInsensitive) caseIns.push_back(c.Field);
  }
  a.Fields = Joined(names, ";");
  a.DescFields = Joined(desc, ";");
  a.CaseInsFields = Joined(caseIns, ";");
  // With no name, a primary key on ID is named C_PK$ID, a unique key on A and B is named
  // C_Unique$A$B, and a plain index on A is named I$A.
  if (ix.Primary) a.Options |= ixPrimary;
  if (ix.Unique) a.Options |= ixUnique;
  // Unnamed keys are named as their constraints are.
  a.Name = !ix.Name.empty() ? ix.Name
                            : std::string(ix.Primary ? "C_PK" : ix.Unique ? "C_Unique" : "I") + "$" +
                                  Joined(names, "$");
  return a;
}

// The keys a column definition declares.
void ColumnIndexes(const TSQLFieldDef& f, std::vector<TORBAdvIndexDef>& out) {
  // UNIQUE adds a key only when the column is not also PRIMARY KEY, so one column never gets two
  // keys from its own definition.
  if (f.PrimaryKey) {
    TSQLIndexDef ix;
    ix.Primary = true;
    ix.Columns.push_back({f.Name, false, false});
    out.push_back(AdvIndex(ix));
  }
  if (f.Unique && !f.PrimaryKey) {
    TSQLIndexDef ix;
    ix.Unique = true;
    ix.Columns.push_back({f.Name, false, false});
    out.push_back(AdvIndex(ix));
  }
}

void CheckOnePrimaryKey(const std::vector<TORBAdvIndexDef>& indexes, const std::string& table) {
  // Runs after every source of keys has been gathered, so a column PRIMARY KEY together with a
  // table-level one fails here with 30627.
  if (std::count_if(indexes.begin(), indexes.end(), [](const TORBAdvIndexDef& a) { return (a.Options & ixPrimary) != 0; }) >
      1)
    throw EORBException::Fmt(30627, "Error creating table: '%s'", "Table '" + table + "' has more than one primary key");
}

// Runs a table command, its failures reported under the statement's message.
template <class F>
void Reported(int32_t code, const char* message, F f) {
  // An EORBException passes on its Text() and any other std::exception passes on what();
  // exceptions of other types pass through unchanged.
  try {
    f();
  } catch (const EORBException& e) {
    throw EORBException::Fmt(code, message, e.Text());
  } catch (const std::exception& e) {
    throw EORBException::Fmt(code, message, std::string(e.what()));
  }
}

// The statement's table as a closed component, once the database is not in
// a transaction.
template <class F>
void WithTable(TORBSQLContext& ctx, const TORBTableReference& ref, const char* operation, int32_t code, F f) {
  TORBSQLDatabase db(ctx, ref);
  // The transaction refusal happens before the table is bound, so no table work starts inside a
  // transaction.
  RefuseInTransaction(db.Database(), operation, code);
  TORBTable t;
  BindTable(t, db, ref.TableName);
  f(t);
}

// Returns the first match under SameName, or -1.
int FindField(const std::vector<TORBAdvFieldDef>& fields, const std::string& name) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameName(fields[i].Name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

void TORBDDLCreateTable::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "CreateTable", kRefuseCreate, [&](TORBTable& t) {
    // An existing table is skipped without error under IF NOT EXISTS; otherwise it fails with
    // 30626.
    if (t.Exists()) {
      if (IfNotExists) return;
      throw EORBException::Fmt(30626, "Cannot create table. Table '%s' already exists", Table.TableName);
    }
    for (size_t i = 0; i < FieldDefs.size(); ++i) {
      // t.AdvFieldDefs grows as the loop runs, so a name repeated within the statement is also
      // caught here.
      if (FindField(t.AdvFieldDefs, FieldDefs[i].Name) >= 0) {
        if (FieldDefs[i].IfNotExists) continue;
        throw EORBException::Fmt(30628, "Field by name '%s' already exists", FieldDefs[i].Name);
      }
      t.AdvFieldDefs.push_back(AdvField(FieldDefs[i]));
      ColumnIndexes(FieldDefs[i], t.AdvIndexDefs);
    }
    for (const TSQLIndexDef& ix : Indexes) t.AdvIndexDefs.push_back(AdvIndex(ix));
    CheckOnePrimaryKey(t.AdvIndexDefs, Table.TableName);
    // The check comes after the loop, so a statement whose every field was skipped also fails with
    // 30629.
    if (t.AdvFieldDefs.empty())
      throw EORBException::Fmt(30629, "Error creating table: '%s'", "no fields were specified");
    Reported(30629, "Error creating table: '%s'", [&] { t.CreateTable(); });
  });
}

void TORBDDLDropTable::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "DeleteTable", kRefuseTable, [&](TORBTable& t) {
    // A missing table is ignored under IF EXISTS.
    if (!t.Exists()) {
      if (IfExists) return;
      throw EORBException::Fmt(30630, "Error dropping table: '%s'",
                               "Table not found, table name = " + Table.TableName);
    }
    Reported(30630, "Error dropping table: '%s'", [&] { t.DeleteTable(); });
  });
}

void TORBDDLTruncateTable::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "EmptyTable", kRefuseTable, [&](TORBTable& t) {
    // There is no existence check here: whatever EmptyTable throws is reported under 30631.
    Reported(30631, "Error truncating table: '%s'", [&] { t.EmptyTable(); });
  });
}

void TORBDDLRenameTable::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "RenameTable", kRefuseTable, [&](TORBTable& t) {
    // Errors from RenameTable propagate as thrown, without rewording.
    t.RenameTable(NewName);
  });
}

void TORBDDLCreateIndex::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "AddIndex", kRefuseAddIndex, [&](TORBTable& t) {
    const TORBAdvIndexDef a = AdvIndex(Index);
    // The name passed is Index.Name as written, not a.Name, so a generated name is not applied
    // here.
    t.AddIndex(Index.Name, a.Fields, a.Options, a.DescFields, a.CaseInsFields);
  });
}

void TORBDDLDropIndex::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "DeleteIndex", kRefuseDeleteIndex, [&](TORBTable& t) {
    t.DeleteIndex(IndexName);
  });
}

void TORBDDLAlterTable::Execute(TORBSQLContext& ctx) {
  WithTable(ctx, Table, "RestructureTable", kRefuseCreate, [&](TORBTable& t) {
    // Loads the current definitions first; the actions then edit them in place, in order, each
    // action seeing the ones before it.
    Reported(30632, "Error altering table: '%s'", [&] { t.ReadAdvDefs(); });
    std::vector<TORBAdvFieldDef>& fields = t.AdvFieldDefs;
    std::vector<TORBAdvIndexDef>& indexes = t.AdvIndexDefs;
    // Indexes follow their fields: a dropped field takes its indexes along,
    // a renamed one renames them.
    const auto rewriteIndexes = [&](const std::string& from, const std::string* to) {
      // Walks backwards so that erasing index i does not skip the next one.
      for (size_t i = indexes.size(); i-- > 0;) {
        TORBAdvIndexDef& a = indexes[i];
        bool uses = false;
        // Each list is rebuilt through Split and Joined, so it also comes back ';'-separated; uses
        // is set if any of the three lists names the field.
        auto rename = [&](std::string& list) {
          std::vector<std::string> names = Split(list);
          for (std::string& n : names)
            if (SameName(n, from)) {
              uses = true;
              if (to) n = *to;
            }
          list = Joined(names, ";");
        };
        rename(a.Fields);
        rename(a.DescFields);
        rename(a.CaseInsFields);
        // A dropped field removes every index that names it, multi-column ones included.
        if (uses && !to) indexes.erase(indexes.begin() + static_cast<std::ptrdiff_t>(i));
      }
    };
    for (const TORBAlterAction& a : Actions) {
      // Add and modify find the field by its new definition's name; drop and rename use a.Name.
      const std::string& name = a.Kind == akAdd || a.Kind == akModify ? a.Field.Name : a.Name;
      const int at = FindField(fields, name);
      switch (a.Kind) {
        case akAdd:
          if (at >= 0) {
            if (a.Field.IfNotExists) break;
            throw EORBException::Fmt(30628, "Field by name '%s' already exists", name);
          }
          fields.push_back(AdvField(a.Field));
          ColumnIndexes(a.Field, indexes);
          break;
        case akDrop:
          if (at < 0) throw EORBException::Fmt(31230, "Field '%s' not found", name);
          fields.erase(fields.begin() + at);
          rewriteIndexes(name, nullptr);
          break;
        case akModify: {
          if (at < 0) throw EORBException::Fmt(31230, "Field '%s' not found", name);
          TORBAdvFieldDef f = AdvField(a.Field);
          // Only FieldID is carried over; every other attribute comes from the statement.
          f.FieldID = fields[static_cast<size_t>(at)].FieldID;
          fields[static_cast<size_t>(at)] = std::move(f);
          // Modify can add new column-level keys but leaves existing keys on the field in place.
          ColumnIndexes(a.Field, indexes);
          break;
        }
        case akRename:
          if (at < 0) throw EORBException::Fmt(31230, "Field '%s' not found", name);
          // The new name is looked up among all fields, so renaming a field to its own name finds
          // itself and fails with 30628.
          if (FindField(fields, a.NewName) >= 0)
            throw EORBException::Fmt(30628, "Field by name '%s' already exists", a.NewName);
          fields[static_cast<size_t>(at)].Name = a.NewName;
          rewriteIndexes(name, &a.NewName);
          break;
      }
    }
    CheckOnePrimaryKey(indexes, Table.TableName);
    std::string log;
    bool done = false;
    // Exceptions from RestructureTable become 30632; a false result becomes 30633, carrying the
    // log with its trailing line breaks removed.
    Reported(30632, "Error altering table: '%s'", [&] { done = t.RestructureTable(log); });
    if (!done) {
      while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
      throw EORBException::Fmt(30633, "Restructure table error: '%s'", log);
    }
  });
}

// The transaction statements go straight to the context's database with no refusal check.
void TORBSQLStartTransaction::Execute(TORBSQLContext& ctx) { ctx.Database.StartTransaction(); }

void TORBSQLCommit::Execute(TORBSQLContext& ctx) { ctx.Database.Commit(); }

void TORBSQLRollback::Execute(TORBSQLContext& ctx) { ctx.Database.Rollback(); }

}  // namespace orb
