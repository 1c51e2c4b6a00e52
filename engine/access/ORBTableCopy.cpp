// TORBTable's structural commands: creating a table from its definitions,
// the engine copies of those definitions, import, copy, restructure, field
// renames and index changes, and the row copy they share.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "access/ORBComponentTypes.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "expr/ORBExpression.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBText.h"
#include "orb/ORBUIPort.h"
#include "orb/ORBUtils.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// The format takes the operation's name. kInTransactionCreate is shared by CreateTable and
// RestructureTable, and RestructureTable tests for it to report its own name.
constexpr const char* kInTransaction = "Cannot perform '%s' operation on a database in transaction";
constexpr int32_t kInTransactionCreate = 20182;

// Appends a random number in 0..999999 to the prefix. For example, "TempDb" and 4711 give
// "TempDb4711".
std::string UniqueName(const std::string& prefix) { return prefix + std::to_string(RandomRange(0, 999999)); }

// An engine exception's Text() is preferred over what().
std::string ErrorText(const std::exception& e) {
  if (auto* x = dynamic_cast<const EORBException*>(&e)) return x->Text();
  return e.what();
}

// Joins with ';', the separator SplitFieldNames accepts. For example, {"A","B"} gives "A;B".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ";") + n;
  return out;
}

bool HasName(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

// True for declared types whose storage is text or byte arrays, the only ones that carry a size.
bool HasSize(uint8_t declared) {
  const uint8_t s = StorageOfDeclared(declared);
  return IsStringStorage(s) || s == stBytes || s == stVarBytes;
}

// The database a closed table's commands run in, held for the call.
class THeldDatabase {
 public:
  explicit THeldDatabase(TORBTable& t)
      : session_(GetSession(t.SessionName())),
        db_(session_.OpenDatabase(t.InMemory() ? std::string("MEMORY") : t.DatabaseName())) {}
  ~THeldDatabase() { session_.CloseDatabase(db_); }
  THeldDatabase(const THeldDatabase&) = delete;
  THeldDatabase& operator=(const THeldDatabase&) = delete;
  TORBDatabase& Database() { return db_; }
  TORBLocalSession& Handle() { return db_.Handle(); }

 private:
  TORBSession& session_;
  TORBDatabase& db_;
};

struct TCursorOptions {
  bool Exclusive = false, ReadOnly = false;
};

// Runs `f` on a cursor opened on the closed table for the call.
void OnOpenedTable(TORBTable& t, TCursorOptions options, const std::function<void(TORBLocalCursor&)>& f) {
  // held is declared before c, so c is destroyed first and the database stays open until the
  // cursor is gone.
  THeldDatabase held(t);
  TORBLocalCursor c(held.Handle(), t.TableName());
  c.InMemory = t.InMemory();
  c.Exclusive = options.Exclusive;
  c.ReadOnly = options.ReadOnly;
  c.OpenTable();
  try {
    f(c);
  } catch (...) {
    c.CloseTable();
    throw;
  }
  c.CloseTable();
}

void RefuseInTransaction(TORBLocalSession& h, const char* operation, int32_t code) {
  // Throws the given code with the operation's name when the session has an open transaction.
  if (h.InTransaction()) throw EORBException::Fmt(code, kInTransaction, operation);
}

// The engine definition of one index copy; fields must name definitions.
TORBIndexDef EngineIndex(const TORBAdvIndexDef& a, const TORBFieldDefs& fields, int32_t nameCode, int32_t emptyCode,
                         int32_t unknownCode) {
  // The caller passes the error codes, so each command reports its own numbers. Field names take
  // the spelling found in the definitions. Index-wide option flags apply to every column, and the
  // per-field lists add to them. A column's prefix size is 20 unless MaxIndexedSizes gives a
  // number in that position. For example, Fields "A;B" with DescFields "B" gives A ascending and B
  // descending, both sized 20.
  if (a.Name.empty()) throw EORBException::Fmt(nameCode, "Invalid index name '%s'", a.Name);
  const std::vector<std::string> names = SplitFieldNames(a.Fields);
  if (names.empty()) throw EORBException::Fmt(emptyCode, "Cannot find index field '%s'", a.Fields);
  const std::vector<std::string> desc = SplitFieldNames(a.DescFields), caseIns = SplitFieldNames(a.CaseInsFields);
  std::vector<std::string> sizes = SplitFieldNames(a.MaxIndexedSizes);
  TORBIndexDef d;
  d.Name = a.Name;
  for (size_t i = 0; i < names.size(); ++i) {
    const int f = fields.IndexOfName(names[i]);
    if (f < 0) throw EORBException::Fmt(unknownCode, "Cannot find index field '%s'", names[i]);
    TORBIndexColumn c;
    c.FieldName = fields[static_cast<size_t>(f)].Name;
    c.Descending = HasName(desc, names[i]) || (a.Options & ixDescending) != 0;
    c.CaseInsensitive = HasName(caseIns, names[i]) || (a.Options & ixCaseInsensitive) != 0;
    c.MaxIndexedSize = 20;
    if (i < sizes.size() && !sizes[i].empty()) {
      try {
        c.MaxIndexedSize = std::stoi(sizes[i]);
      } catch (const std::exception&) {
        throw EORBException::Fmt(20048, "Invalid MaxIndexedSizes '%s' of index '%s'", a.MaxIndexedSizes, a.Name);
      }
    }
    d.Columns.push_back(c);
  }
  // A primary index is always unique as well.
  d.Unique = (a.Options & (ixUnique | ixPrimary)) != 0;
  d.Primary = (a.Options & ixPrimary) != 0;
  d.Temporary = a.Temporary;
  return d;
}

// MaxIndexedSizes is left empty here, so each column later gets the default of 20.
TORBAdvIndexDef AdvIndexOf(const TIndexDef& d) {
  TORBAdvIndexDef a;
  a.Name = d.Name;
  a.Fields = d.Fields;
  a.DescFields = d.DescFields;
  a.CaseInsFields = d.CaseInsFields;
  a.Options = d.Options;
  return a;
}

// The engine copies of a table open in `c`.
void ReadDefinitions(TORBLocalCursor& c, std::vector<TORBAdvFieldDef>& fields, std::vector<TORBAdvIndexDef>& indexes) {
  // Both outputs are cleared first, so they describe only this table.
  fields.clear();
  indexes.clear();
  const TORBFieldDefs& defs = c.TableFieldDefs();
  for (size_t i = 0; i < defs.Count(); ++i) {
    const TORBFieldDef& f = defs[i];
    TORBAdvFieldDef a;
    a.Name = f.Name;
    a.FieldID = f.ObjectID;
    a.DataType = f.AdvancedFieldType;
    // For type code 36 the copy keeps a size of 0; NormaliseCopies later sets it to 38.
    a.Size = f.AdvancedFieldType == 36 ? 0 : f.Size;
    a.AutoincIncrement = f.AutoincIncrement;
    a.AutoincInitialValue = f.AutoincInitialValue;
    a.AutoincMinValue = f.AutoincMinValue;
    a.AutoincMaxValue = f.AutoincMaxValue;
    a.AutoincCycled = f.AutoincCycled != 0;
    a.BlobCompressionAlgorithm = f.BlobCompressionAlgorithm;
    a.BlobCompressionMode = f.BlobCompressionMode;
    a.BlobBlockSize = f.BlobBlockSize;
    a.DefaultValue = f.DefaultValue;
    fields.push_back(std::move(a));
  }
  const TORBConstraintDefs& constraints = c.ConstraintDefs();
  for (size_t i = 0; i < constraints.Count(); ++i) {
    const TORBConstraintDef& k = constraints[i];
    // Primary and unique constraints are skipped because the index copies carry them. Not-null
    // becomes Required, a check becomes MinValue and MaxValue, and any other type throws.
    // Constraints find their field by ObjectID, not by name.
    if (k.ConstraintType == ctPrimary || k.ConstraintType == ctUnique) continue;
    if (k.ConstraintType != ctNotNull && k.ConstraintType != ctCheck)
      throw EORBException("Not implemented yet", 30100);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const TORBAdvFieldDef& a) { return a.FieldID == k.Object.ID; });
    if (it == fields.end()) throw EORBException::Fmt(30101, "Field #%d not found", k.Object.ID);
    if (k.ConstraintType == ctNotNull) {
      it->Required = true;
    } else {
      it->MinValue = k.MinValue;
      it->MaxValue = k.MaxValue;
    }
  }
  const TORBIndexDefs& ixs = c.GetIndexDefs();
  for (size_t i = 0; i < ixs.Count(); ++i) {
    const TORBIndexDef& x = ixs[i];
    if (x.Temporary) continue;  // a session's scratch index, not part of the table
    TORBAdvIndexDef a;
    a.Name = x.Name;
    std::vector<std::string> names, desc, caseIns, sizes;
    // Each index column goes into the name list and the size list. It is also added to the
    // descending or case-insensitive list when it has that flag. For example, (A desc, B) gives
    // Fields "A;B" and DescFields "A".
    for (const TORBIndexColumn& col : x.Columns) {
      names.push_back(col.FieldName);
      if (col.Descending) desc.push_back(col.FieldName);
      if (col.CaseInsensitive) caseIns.push_back(col.FieldName);
      sizes.push_back(std::to_string(col.MaxIndexedSize));
    }
    a.Fields = JoinNames(names);
    a.DescFields = JoinNames(desc);
    a.CaseInsFields = JoinNames(caseIns);
    a.MaxIndexedSizes = JoinNames(sizes);
    if (x.Unique) a.Options |= ixUnique;
    if (x.Primary) a.Options |= ixPrimary;
    indexes.push_back(std::move(a));
  }
}

// A value of the field's storage type; NULL stays NULL of that type.
TORBVariant ConvertedTo(const TORBVariant& v, uint8_t storage) {
  // NULL comes back as a NULL typed with the storage, not as an untyped NULL.
  if (v.IsNull()) return TORBVariant(storage);
  TORBVariant out = v;
  out.CastTo(storage);
  return out;
}

// The dataset's field definitions and the engine's from the copies, checked.
void NormaliseCopies(std::vector<TORBAdvFieldDef>& copies, const std::string& tableName) {
  // First pass: a non-null default with empty text becomes a typed NULL. A string default that is
  // constant text for a non-string field stays as text. Any other non-null default is converted to
  // the field's storage when that storage is nonzero. Min and max values with empty text become
  // untyped NULLs. Sizes are zeroed for types without one.
  for (TORBAdvFieldDef& a : copies) {
    const uint8_t storage = StorageOfDeclared(a.DataType);
    if (!a.DefaultValue.IsNull() || a.DefaultValue.DataType() != 0) {
      const TORBVariant& d = a.DefaultValue;
      if (!d.IsNull() && d.AsString().empty()) {
        a.DefaultValue = TORBVariant(storage);
      } else if (!d.IsNull() && IsStringStorage(d.DataType()) && !IsStringStorage(storage) &&
                 TORBExpression::IsConstantText(d.AsString())) {
        // A text like "NOW" stays text: the table evaluates it at each insert.
      } else if (!d.IsNull() && storage) {
        a.DefaultValue = ConvertedTo(d, storage);
      }
    }
    for (TORBVariant* m : {&a.MinValue, &a.MaxValue}) {
      if (m->IsNull()) continue;
      *m = m->AsString().empty() ? TORBVariant() : ConvertedTo(*m, storage);
    }
    if (!HasSize(a.DataType)) a.Size = 0;
    if (a.DataType == 36) a.Size = 38;
  }
  // Second pass, checking only: every field needs a name, reported with a 1-based FieldNo. Text,
  // byte-array and code-36 fields need a positive size. A compressed blob needs a compression mode
  // in 1..9.
  for (size_t i = 0; i < copies.size(); ++i) {
    const TORBAdvFieldDef& a = copies[i];
    if (a.Name.empty())
      throw EORBException::Fmt(30499, "Missing field name. FieldNo=%d, table '%s'", static_cast<int>(i + 1), tableName);
    const uint8_t storage = StorageOfDeclared(a.DataType);
    if ((IsStringStorage(storage) || a.DataType == 36 || IsByteArrayDeclared(a.DataType)) && a.Size <= 0)
      throw EORBException::Fmt(30453, "Cannot create table '%s' with field: %s %s(%d)", tableName, a.Name,
                               DeclaredTypeName(a.DataType), a.Size);
    if (IsBlobStorage(storage) && a.BlobCompressionAlgorithm != 0 &&
        (a.BlobCompressionMode == 0 || a.BlobCompressionMode > 9))
      throw EORBException::Fmt(20257,
                               "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot "
                               "create table '%s'",
                               a.Name, tableName);
  }
}

// ---- progress --------------------------------------------------------------------

// A job's progress: the component's event when one is assigned, else the
// wait window (which stays hidden when silent).
class TProgress {
 public:
  // With an event assigned, the wait window is created silent and the event reports progress. The
  // event is kept by reference, so it must outlive this object.
  TProgress(TDataSet& sender, const TORBProgressEvent& event, const char* caption, bool silent)
      : sender_(sender), event_(event), wait_(caption, silent || static_cast<bool>(event)) {}
  // Returns false when the event cleared its flag or the wait window was cancelled.
  bool operator()(int percent) {
    bool cont = true;
    if (event_) event_(sender_, percent, cont);
    else cont = wait_.Progress(percent);
    return cont;
  }

 private:
  TDataSet& sender_;
  const TORBProgressEvent& event_;
  TORBWaitWindow wait_;
};

// ---- the row copy ----------------------------------------------------------------

bool IsBlobType(TFieldType t) {
  return t == TFieldType::ftBlob || t == TFieldType::ftMemo || t == TFieldType::ftWideMemo;
}

// Pictures saved by some programs carry an 8-byte header in front of the
// image; it is dropped when such a value comes from outside the engine.
bool HasGraphicHeader(const std::vector<uint8_t>& b) {
  // For example, a 108-byte value qualifies only if its first two header words match and its int32
  // at offset 4 is 100.
  if (b.size() < 8) return false;
  return GetLE<uint16_t>(b.data()) == 1 && GetLE<uint16_t>(b.data() + 2) == 0x0100 &&
         static_cast<int64_t>(GetLE<int32_t>(b.data() + 4)) == static_cast<int64_t>(b.size()) - 8;
}

void CopyValue(TField& from, TField& to, bool engineToEngine) {
  const TFieldType s = from.DataType(), d = to.DataType();
  // A NULL source clears the destination whatever the types.
  if (from.IsNull()) {
    to.Clear();
    return;
  }
  if (IsBlobType(s) && IsBlobType(d)) {
    std::vector<uint8_t> bytes = static_cast<TBlobField&>(from).AsBytes();
    // The 8-byte header is stripped only for values coming from outside the engine.
    if (!engineToEngine && HasGraphicHeader(bytes)) bytes.erase(bytes.begin(), bytes.begin() + 8);
    static_cast<TBlobField&>(to).SetAsBytes(bytes);
    return;
  }
  // Wide text goes into a blob as UTF-16 code units, each stored as two little-endian bytes. For
  // example, "ab" becomes 61 00 62 00.
  if (s == TFieldType::ftWideString && IsBlobType(d)) {
    const std::u16string units = Utf8ToUtf16(from.AsString());
    std::vector<uint8_t> bytes(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) PutLE<uint16_t>(bytes.data() + 2 * i, static_cast<uint16_t>(units[i]));
    static_cast<TBlobField&>(to).SetAsBytes(bytes);
    return;
  }
  if (IsBlobType(s) && d == TFieldType::ftWideString) {
    const std::vector<uint8_t> bytes = static_cast<TBlobField&>(from).AsBytes();
    // This is the reverse of the case above. With an odd byte count, size()/2 drops the last byte.
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(GetLE<uint16_t>(bytes.data() + 2 * i));
    to.SetAsString(Utf16ToUtf8(units));
    return;
  }
  // A large integer on either side is copied through AsLargeInt, keeping all 64 bits.
  if (s == TFieldType::ftLargeint || d == TFieldType::ftLargeint) {
    to.SetAsLargeInt(from.AsLargeInt());
    return;
  }
  to.Assign(from);
}

// Copies every row of Source into Destination, appending a line to the log for each problem.
// Match, when set, is asked first; a null from it falls back to a field of the same name.
// ProgressMin..ProgressMax is the span reported through Progress.
struct TRowCopy {
  std::string Name;  // the table the log names
  TDataSet& Source;
  TDataSet& Destination;
  int ProgressMin = 0, ProgressMax = 100;
  std::function<bool(int)> Progress;
  // Destination field of a source field; null = match by name.
  std::function<TField*(TField&)> Match;
  bool TolerateErrors = false;
  bool EngineToEngine = false;

  // False when a problem was logged or the copy was stopped (Continue false).
  bool Run(std::string& log, bool& Continue) {
    Source.CheckBrowseMode();
    const int count = std::max(Source.RecordCount(), 0);
    // For example, 1000 rows over 0..100 give 1000/100+1 = 11, so progress is reported about every
    // 11 rows. An empty span gives 1.
    const int step = ProgressMax == ProgressMin ? 1 : count / (ProgressMax - ProgressMin) + 1;
    try {
      // A failed Refresh is ignored; the copy goes on with the rows as they are.
      Source.Refresh();
    } catch (const std::exception&) {
    }
    // The source is returned to this bookmark whether the copy returns or throws.
    const TBookmark mark = Source.GetBookmark();
    bool result = true;
    try {
      result = Rows(log, Continue, count, step);
    } catch (...) {
      RestorePosition(mark);
      throw;
    }
    RestorePosition(mark);
    return result;
  }

 private:
  void RestorePosition(const TBookmark& mark) {
    try {
      if (!mark.empty() && Source.BookmarkValid(mark)) Source.GotoBookmark(mark);
    } catch (const std::exception&) {
    }
  }

  // When field objects match the definitions one for one, the field is taken by position.
  // Otherwise it is looked up by name and may be null.
  TField* SourceField(int i) {
    TFieldDefs& defs = Source.FieldDefs();
    if (Source.FieldCount() == defs.Count()) return &Source.Fields(i);
    return Source.FindField(defs[i].Name);
  }

  bool Rows(std::string& log, bool& Continue, int count, int step) {
    bool result = true;
    Source.First();
    for (int n = 1; !Source.Eof();) {
      Destination.Insert();
      for (int i = 0; i < Source.FieldDefs().Count(); ++i) {
        TField* from = SourceField(i);
        if (!from) {
          const std::string text = ORBFormat(
              "Error copying table \"%s\". The type of field '%s' is not supported by this version of the "
              "dataset components; the field was skipped",
              Name, Source.FieldDefs()[i].Name);
          log += text + "\n";
          result = false;
          if (!TolerateErrors) {
            Destination.Cancel();
            throw EORBException(text, 10499);
          }
          continue;
        }
        TField* to = Match ? Match(*from) : nullptr;
        if (!to) to = Destination.FindField(from->FieldName());
        // Source fields with no destination are skipped without a log entry.
        if (!to) continue;
        // Copies keep the values the store would otherwise hand out itself.
        struct Writable {
          TField& f;
          bool was;
          ~Writable() { f.SetReadOnly(was); }
        } writable{*to, to->ReadOnly()};
        to->SetReadOnly(false);
        try {
          CopyValue(*from, *to, EngineToEngine);
        } catch (const std::exception& e) {
          log += ORBFormat("Error copying table \"%s\". Record #%d, field '%s' was copied with Null value due to "
                           "error: %s",
                           Name, n, from->FieldName(), ErrorText(e)) +
                 "\n";
          // The field is cleared so the row can still be posted with NULL there. The copy stops
          // only when errors are not tolerated.
          result = false;
          try {
            to->Clear();
          } catch (const std::exception&) {
          }
          if (!TolerateErrors) {
            Destination.Cancel();
            throw;
          }
        }
      }
      try {
        Destination.Post();
      } catch (const std::exception& e) {
        log += ORBFormat("Error copying table \"%s\". Record #%d was not imported due to error: %s", Name, n,
                         ErrorText(e)) +
               "\n\n";
        result = false;
        try {
          Destination.Cancel();
        } catch (const std::exception&) {
        }
        if (!TolerateErrors) throw;
      }
      // n counts copied rows plus one, so (n-2)%step is 0 after rows 1, 1+step, 1+2*step and so
      // on. For example, with step 11, 1000 rows and span 0..100: row 1 gives 0.1, reported as 0;
      // row 12 gives 1.2, reported as 1.
      ++n;
      Source.Next();
      if ((n - 2) % step == 0 && Progress) {
        const double exact =
            ProgressMin + (count > 0 ? static_cast<double>(n - 1) * (ProgressMax - ProgressMin) / count : 0.0);
        const int percent = static_cast<int>(std::nearbyint(exact));  // halves to even
        // A false return from Progress stops the copy. Continue goes false and "Terminated by
        // User." is logged.
        if (!Progress(percent)) {
          Continue = false;
          log += "Terminated by User.\n";
          return false;
        }
      }
    }
    return result;
  }
};

}  // namespace

std::string FreeName(const std::string& prefix, const std::function<bool(const std::string&)>& taken,
                     const std::function<uint32_t()>& draw) {
  // Draws until taken rejects a name. draw defaults to RandomRange, and % 1000000 keeps the suffix
  // to at most six digits. For example, prefix "OLD_T_" and draw 1234567 give "OLD_T_234567".
  for (;;) {
    const std::string name = prefix + std::to_string((draw ? draw() : RandomRange(0, 999999)) % 1000000);
    if (!taken(name)) return name;
  }
}

// ---- engine copies and CreateTable ------------------------------------------------

void TORBTable::ReadAdvDefs() {
  // An open engine cursor is read directly. Otherwise the table is opened read-only and
  // non-exclusive for the call.
  if (TORBLocalCursor* c = EngineCursor()) {
    ReadDefinitions(*c, AdvFieldDefs, AdvIndexDefs);
    return;
  }
  OnOpenedTable(*this, {false, true}, [&](TORBLocalCursor& c) { ReadDefinitions(c, AdvFieldDefs, AdvIndexDefs); });
}

void TORBTable::CreateTable() {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  if (TableName().find_first_not_of(' ') == std::string::npos) throw EORBDatabaseError("Missing TableName property");
  // Field objects made before the table existed describe fields too.
  for (int i = 0; i < FieldCount(); ++i) {
    TField& f = Fields(i);
    if (f.FieldKind() != TFieldKind::fkData || FieldDefs().Find(f.FieldName())) continue;
    FieldDefs().Add(f.FieldName(), f.DataType(), f.Size(), f.Required());
    if (!AdvFieldDefs.empty()) {
      TORBAdvFieldDef a;
      a.Name = f.FieldName();
      a.DataType = DeclaredOf(f.DataType());
      a.Size = f.Size();
      a.Required = f.Required();
      AdvFieldDefs.push_back(a);
    }
  }
  // From FieldDefs, the copies are made for this create only.
  const bool fromCopies = !AdvFieldDefs.empty();
  const std::vector<TORBAdvFieldDef> keptFields = AdvFieldDefs;
  const std::vector<TORBAdvIndexDef> keptIndexes = AdvIndexDefs;
  struct Forget {
    TORBTable& t;
    bool on;
    const std::vector<TORBAdvFieldDef>& f;
    const std::vector<TORBAdvIndexDef>& i;
    ~Forget() {
      if (on) {
        t.AdvFieldDefs = f;
        t.AdvIndexDefs = i;
      }
    }
  } forget{*this, !fromCopies, keptFields, keptIndexes};
  if (!fromCopies) {
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& d = FieldDefs()[i];
      TORBAdvFieldDef a;
      a.Name = d.Name;
      a.DataType = DeclaredOf(d.DataType);
      // A field type with no engine code (DeclaredOf gives 0) stops the create before anything is
      // written.
      if (a.DataType == 0) throw EORBDatabaseError("Field '" + d.Name + "' has no engine type");
      a.Size = d.DataType == TFieldType::ftGuid ? 38 : d.Size;
      a.Required = d.Required;
      AdvFieldDefs.push_back(a);
    }
    AdvIndexDefs.clear();
    for (int i = 0; i < IndexDefs().Count(); ++i) AdvIndexDefs.push_back(AdvIndexOf(IndexDefs()[i]));
  }
  NormaliseCopies(AdvFieldDefs, TableName());
  // Only text and byte columns have a prefix length of their own.
  for (TORBAdvIndexDef& a : AdvIndexDefs) {
    std::vector<std::string> names = SplitFieldNames(a.Fields), sizes = SplitFieldNames(a.MaxIndexedSizes);
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = std::find_if(AdvFieldDefs.begin(), AdvFieldDefs.end(),
                             [&](const TORBAdvFieldDef& f) { return SameName(f.Name, names[i]); });
      int size = 20;
      if (i < sizes.size() && !sizes[i].empty() && it != AdvFieldDefs.end() && HasSize(it->DataType)) {
        try {
          size = std::stoi(sizes[i]);
        } catch (const std::exception&) {
        }
        if (size <= 0) size = 20;
      }
      out.push_back(std::to_string(size));
    }
    a.MaxIndexedSizes = JoinNames(out);
  }
  // FieldDefs and IndexDefs follow the copies.
  FieldDefs().Clear();
  for (const TORBAdvFieldDef& a : AdvFieldDefs) {
    TORBFieldDef probe;
    probe.SetType(a.DataType, a.Size);
    FieldDefs().Add(a.Name, FieldTypeOf(probe), HasSize(a.DataType) || a.DataType == 36 ? a.Size : 0, a.Required);
  }
  IndexDefs().Clear();
  for (const TORBAdvIndexDef& a : AdvIndexDefs) {
    TIndexDef& d = IndexDefs().Add(a.Name, a.Fields, a.Options);
    d.DescFields = a.DescFields;
    d.CaseInsFields = a.CaseInsFields;
  }

  TORBFieldDefs fields;
  for (const TORBAdvFieldDef& a : AdvFieldDefs) {
    TORBFieldDef f;
    f.Name = a.Name;
    f.SetType(a.DataType, a.Size);
    f.BlobCompressionAlgorithm = a.BlobCompressionAlgorithm;
    f.BlobCompressionMode = a.BlobCompressionMode;
    // A block size of 0 or less falls back to 102400.
    f.BlobBlockSize = a.BlobBlockSize > 0 ? a.BlobBlockSize : 102400;
    f.AutoincIncrement = a.AutoincIncrement;
    f.AutoincInitialValue = a.AutoincInitialValue;
    f.AutoincMinValue = a.AutoincMinValue;
    f.AutoincMaxValue = a.AutoincMaxValue;
    f.AutoincCycled = a.AutoincCycled ? 1 : 0;
    f.DefaultValue = a.DefaultValue;
    fields.Add(f);
  }
  TORBIndexDefs indexes;
  for (const TORBAdvIndexDef& a : AdvIndexDefs) indexes.Add(EngineIndex(a, fields, 20048, 20049, 20050));
  TORBConstraintDefs constraints;
  {
    // Each Required field yields a not-null constraint. A field with a minimum or maximum yields
    // one check constraint holding both bounds.
    for (const TORBAdvFieldDef& a : AdvFieldDefs) {
      if (a.Required) {
        TORBConstraintDef nn;
        nn.ConstraintType = ctNotNull;
        nn.Object = {a.Name, 0};
        constraints.Add(nn);
      }
      if (!a.MinValue.IsNull() || !a.MaxValue.IsNull()) {
        TORBConstraintDef ck;
        ck.ConstraintType = ctCheck;
        ck.Object = {a.Name, 0};
        ck.MinValue = a.MinValue;
        ck.MaxValue = a.MaxValue;
        constraints.Add(ck);
      }
    }
  }
  THeldDatabase held(*this);
  // The transaction check runs after the database is held, using that session.
  RefuseInTransaction(held.Handle(), "CreateTable", kInTransactionCreate);
  TORBLocalCursor c(held.Handle(), TableName());
  c.InMemory = InMemory();
  c.CreateTable(fields, indexes, constraints);
}

// ---- fields and indexes of a stored table ------------------------------------------

void TORBTable::RenameField(const std::string& oldName, const std::string& newName) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  // Exclusive: nobody may read the table while its fields change.
  OnOpenedTable(*this, {true, false}, [&](TORBLocalCursor& c) {
    RefuseInTransaction(c.Session(), "RenameField", 20179);
    c.RenameField(oldName, newName);
  });
  // FieldDefs are cleared so the next open reads the renamed fields from the table.
  FieldDefs().Clear();
}

// When closed, the table is opened just for the call. When open, the component's cursor is used in
// browse mode, and IndexDefs are reloaded afterwards so they show the change.
void TORBTable::OnTableCursor(const std::function<void(TORBLocalCursor&)>& f) {
  if (!Active()) {
    OnOpenedTable(*this, {}, f);
    return;
  }
  CheckBrowseMode();
  f(Cursor());
  LoadIndexDefs();
}

void TORBTable::AddIndex(const std::string& name, const std::string& fields, uint8_t options,
                         const std::string& descFields, const std::string& caseInsFields) {
  // Bad input is rejected before the table is touched.
  if (name.empty()) throw EORBException::Fmt(20046, "Invalid index name '%s'", name);
  if (SplitFieldNames(fields).empty()) throw EORBException::Fmt(20047, "Cannot find index field '%s'", fields);
  TORBAdvIndexDef a;
  a.Name = name;
  a.Fields = fields;
  a.Options = options;
  a.DescFields = descFields;
  a.CaseInsFields = caseInsFields;
  OnTableCursor([&](TORBLocalCursor& c) {
    RefuseInTransaction(c.Session(), "AddIndex", 20175);
    const TORBIndexDef def = EngineIndex(a, c.TableFieldDefs(), 20046, 20047, 20050);
    // The lock must be obtained before the index is built, and it is released whether AddIndex
    // returns or throws.
    if (!c.LockTable(6, 50, 100))
      throw EORBException::Fmt(20228,
                               "Cannot access table '%s' in exclusive mode. Probably the table is open by another user",
                               TableName());
    try {
      c.AddIndex(def);
    } catch (...) {
      c.UnlockTable(6);
      throw;
    }
    c.UnlockTable(6);
  });
}

void TORBTable::DeleteIndex(const std::string& name) {
  // A deleted active index is first replaced by no index, so the cursor does not keep using it.
  if (Active() && SameName(name, Cursor().IndexName())) SetIndexName("");
  OnTableCursor([&](TORBLocalCursor& c) {
    RefuseInTransaction(c.Session(), "DeleteIndex", 20177);
    c.DeleteIndex(name);
  });
}

// ---- import ------------------------------------------------------------------------

bool TORBTable::ImportTable(TDataSet& source) {
  std::string log;
  return ImportTable(source, log, nullptr);
}

bool TORBTable::ImportTable(TDataSet& source, std::string& log, const TIndexDefs* indexDefs) {
  // The result is true only when nothing was appended to the log after logStart.
  const size_t logStart = log.size();
  SetFiltered(false);
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  FieldDefs().Clear();
  IndexDefs().Clear();
  AdvFieldDefs.clear();
  AdvIndexDefs.clear();
  if (!source.Active()) source.Open();
  auto* engine = dynamic_cast<TORBDataSet*>(&source);
  // An engine dataset gives its full definitions through its cursor. Any other dataset gives only
  // field definitions plus the optional index list.
  if (engine && engine->EngineCursor()) {
    ReadDefinitions(*engine->EngineCursor(), AdvFieldDefs, AdvIndexDefs);
  } else {
    for (int i = 0; i < source.FieldDefs().Count(); ++i) {
      const TFieldDef& d = source.FieldDefs()[i];
      FieldDefs().Add(d.Name, d.DataType, d.Size, d.Required);
    }
    if (indexDefs) {
      bool named = false;
      for (int i = 0; i < indexDefs->Count(); ++i) {
        const TIndexDef& d = (*indexDefs)[i];
        // An index without fields is logged and skipped. Only the first unnamed index is named
        // "idxPrimaryKey".
        if (SplitFieldNames(d.Fields).empty()) {
          log += ORBFormat("Cannot import index '%s'. Index type is not supported, index skipped", d.Name) + "\n";
          continue;
        }
        TIndexDef& added = IndexDefs().Add(d.Name, d.Fields, d.Options);
        added.DescFields = d.DescFields;
        added.CaseInsFields = d.CaseInsFields;
        if (added.Name.empty() && !named) {
          added.Name = "idxPrimaryKey";
          named = true;
        }
      }
    }
  }
  try {
    // An existing table under this name is deleted and created anew.
    if (Exists()) DeleteTable();
    CreateTable();
  } catch (const std::exception& e) {
    log += "Error importing table. Cannot create table due to error: " + ErrorText(e) + "\n";
    return false;
  }
  Open();
  struct Closer {
    TORBTable& t;
    ~Closer() {
      try {
        t.Close();
      } catch (...) {
      }
    }
  } closer{*this};
  if (BeforeImport) BeforeImport(*this);
  TProgress progress(*this, OnImportProgress, "Import Table...", Database() && Database()->SilentMode);
  std::string rows;
  bool cont = true;
  TRowCopy copy{TableName(), source, *this, 0, 100, {}, {}};
  copy.Progress = [&](int p) { return progress(p); };
  copy.TolerateErrors = true;
  // Errors are tolerated, so every row is attempted and problems only reach the log.
  // EngineToEngine is set when the source is an engine dataset, so graphic headers are stripped
  // only from outside data.
  copy.EngineToEngine = engine != nullptr;
  try {
    copy.Run(rows, cont);
  } catch (const std::exception& e) {
    rows += ErrorText(e) + "\n";
  }
  if (!rows.empty()) log += "Error importing table. Cannot copy data due to error: " + rows + "\n";
  if (AfterImport) AfterImport(*this);
  return log.size() == logStart;
}

// ---- copy ---------------------------------------------------------------------------

bool TORBTable::CopyTable(const std::string& newTableName, std::string& log, const std::string& destinationFileName,
                          const std::string& destinationPassword, bool copyIndexes, bool overwrite, bool ignoreErrors,
                          int progressMin, int progressMax) {
  bool cont = true;
  return CopyTable(newTableName, log, destinationFileName, destinationPassword, copyIndexes, overwrite, ignoreErrors,
                   progressMin, progressMax, cont);
}

bool TORBTable::CopyTable(const std::string& newTableName, std::string& log, const std::string& destinationFileName,
                          const std::string& destinationPassword, bool copyIndexes, bool overwrite, bool ignoreErrors,
                          int progressMin, int progressMax, bool& Continue) {
  // An open table is closed after its position is bookmarked. Restore reopens it at that bookmark
  // at the end.
  const bool wasActive = Active();
  TBookmark mark;
  if (wasActive) {
    CheckBrowseMode();
    mark = GetBookmark();
    Close();
  }
  std::unique_ptr<TORBDatabase> destinationDb;
  bool began = false;
  std::unique_ptr<TProgress> progress;
  // Whatever happens, the table is left as it was found.
  struct Restore {
    TORBTable& t;
    bool& began;
    bool wasActive;
    TBookmark& mark;
    std::unique_ptr<TORBDatabase>& db;
    std::unique_ptr<TProgress>& progress;
    ~Restore() {
      try {
        if (began && t.AfterCopy) t.AfterCopy(t);
        progress.reset();
        if (wasActive) {
          if (!t.Active()) t.Open();
          if (!mark.empty() && t.BookmarkValid(mark)) t.GotoBookmark(mark);
        } else {
          t.Close();
        }
      } catch (...) {
      }
      try {
        db.reset();
      } catch (...) {
      }
    }
  } restore{*this, began, wasActive, mark, destinationDb, progress};

  Open();
  const std::string ownFile = Database() ? Database()->DatabaseFileName() : std::string();
  const bool toMemory = SameName(destinationFileName, "MEMORY");
  std::string destinationName = DatabaseName();
  // Another file is opened as a temporary, silent database under a random name. The same file with
  // the same table name is left for the self-copy check below.
  if (!destinationFileName.empty() && !toMemory) {
    if (SameName(destinationFileName, ownFile) && SameName(newTableName, TableName())) {
      // The check below reports it.
    } else {
      destinationDb = std::make_unique<TORBDatabase>(&GetSession(SessionName()));
      destinationDb->SetDatabaseName(UniqueName("TempDb"));
      destinationDb->SetDatabaseFileName(destinationFileName);
      destinationDb->Password = destinationPassword;
      destinationDb->SilentMode = true;
      try {
        destinationDb->Open();
      } catch (const std::exception& e) {
        destinationDb.reset();
        if (!ignoreErrors) throw;
        log += ErrorText(e) + "\n";
        return false;
      }
      destinationName = destinationDb->DatabaseName();
    }
  }
  // No file name, or the table's own file, counts as the same file; "MEMORY" never does.
  const bool sameFile = destinationFileName.empty() || (!toMemory && SameName(destinationFileName, ownFile));
  if (sameFile && SameName(newTableName, TableName())) {
    const auto e = EORBException::Fmt(30447, "Cannot copy table '%s.%s' into it self", ownFile, TableName());
    if (!ignoreErrors) throw e;
    log += e.Text() + "\n";
    return false;
  }
  // Every definition needs a field object, so the row copy can find each source field.
  for (int i = 0; i < FieldDefs().Count(); ++i)
    if (!FindField(FieldDefs()[i].Name))
      throw EORBException::Fmt(30449, "Cannot copy table \"%s\". Field object for field \"%s\" is not created.",
                               TableName(), FieldDefs()[i].Name);
  began = true;
  if (BeforeCopy) BeforeCopy(*this);
  progress = std::make_unique<TProgress>(*this, OnCopyProgress, "Copy Table...",
                                         Database() && Database()->SilentMode);

  TORBTable target;
  target.SetSessionName(SessionName());
  if (toMemory) {
    target.SetDatabaseName("MEMORY");
  } else {
    target.SetDatabaseName(destinationName);
    // The in-memory setting is inherited only when copying inside the same database.
    if (destinationFileName.empty()) target.SetInMemory(InMemory());
  }
  target.SetTableName(newTableName);
  ReadDefinitions(Cursor(), target.AdvFieldDefs, target.AdvIndexDefs);
  if (!copyIndexes) target.AdvIndexDefs.clear();
  // where is the file name used in messages: MEMORY, the own file or the destination file.
  const std::string where = toMemory ? std::string("MEMORY") : destinationFileName.empty() ? ownFile : destinationFileName;
  if (target.Exists()) {
    if (overwrite) {
      target.DeleteTable();
    } else {
      const auto e = EORBException::Fmt(toMemory ? 10515 : 30448, "Table '%s.%s' already exists", where, newTableName);
      if (!ignoreErrors) throw e;
      log += e.Text() + "\n";
      return false;
    }
  }
  try {
    target.CreateTable();
  } catch (const std::exception& e) {
    const auto x = EORBException::Fmt(30450, "Create table '%s.%s' error: '%s'", where, newTableName, ErrorText(e));
    if (!ignoreErrors) throw x;
    log += x.Text() + "\n";
    return false;
  }
  target.Open();
  TRowCopy copy{TableName(), *this, target, 0, 100, {}, {}};
  copy.ProgressMin = progressMin;
  copy.ProgressMax = progressMax;
  copy.Progress = [&](int p) { return (*progress)(p); };
  copy.TolerateErrors = ignoreErrors;
  copy.EngineToEngine = true;
  // The result is Continue, not Run's value. A copy with logged row errors but not stopped by the
  // user still returns true.
  copy.Run(log, Continue);
  target.Close();
  return Continue;
}

// ---- restructure --------------------------------------------------------------------

std::unique_ptr<TORBTable> TORBTable::Sibling(const std::string& tableName) const {
  // The new table is unopened and shares this table's session, database and in-memory setting.
  auto t = std::make_unique<TORBTable>();
  t->SetSessionName(SessionName());
  t->SetDatabaseName(DatabaseName());
  t->SetInMemory(InMemory());
  t->SetTableName(tableName);
  return t;
}

// The component's current definitions describe the new structure. The stored table is renamed to a
// free OLD_ name and a new table is created under the original name. The rows are copied over, and
// the old table is deleted. On failure, undo puts the original back.
bool TORBTable::RestructureTable(std::string& log) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  const std::string name = TableName();
  THeldDatabase held(*this);
  RefuseInTransaction(held.Handle(), "RestructureTable", kInTransactionCreate);
  // A name nobody uses: the old table waits under it until the rows moved.
  const std::string oldName =
      FreeName("OLD_" + name + "_", [&](const std::string& n) { return held.Handle().TableExists(n); });
  Sibling(name)->RenameTable(oldName);
  // Runs only after the rename succeeded, so whatever stands under `name`
  // is a new table of ours, never the original.
  const auto undo = [&] {
    try {
      Close();
    } catch (...) {
    }
    std::unique_ptr<TORBTable> made = Sibling(name);
    if (made->Exists()) made->DeleteTable();
    Sibling(oldName)->RenameTable(name);
  };
  try {
    CreateTable();
  } catch (const EORBException& e) {
    undo();
    // A transaction error from CreateTable is rethrown naming RestructureTable; any other create
    // error is logged.
    if (e.NativeErrorCode() == kInTransactionCreate)
      throw EORBException::Fmt(kInTransactionCreate, kInTransaction, "RestructureTable");
    log += "Error restructuring table. Cannot create table due to error: " + e.Text() + "\n";
    return false;
  } catch (const std::exception& e) {
    undo();
    log += "Error restructuring table. Cannot create table due to error: " + ErrorText(e) + "\n";
    return false;
  }
  bool copied = false;
  try {
    std::unique_ptr<TORBTable> old = Sibling(oldName);
    old->Open();
    Open();
    if (BeforeRestructure) BeforeRestructure(*this);
    TProgress progress(*this, OnRestructureProgress, "Restructure Table...", Database() && Database()->SilentMode);
    // Fields are matched by id, so a renamed field keeps its values.
    const TORBFieldDefs& oldFields = old->EngineCursor()->TableFieldDefs();
    TRowCopy copy{name, *old, *this, 0, 100, {}, {}};
    copy.ProgressMin = 0;
    copy.ProgressMax = 99;
    copy.Progress = [&](int p) { return progress(p); };
    copy.EngineToEngine = true;
    // Maps an old field to the new field with the same FieldID. For example, old "Nm" with id 5
    // maps to new "Name" if that copy has FieldID 5. Without an id match it returns null, and Rows
    // then looks for a same-named field.
    copy.Match = [&](TField& from) -> TField* {
      const int f = oldFields.IndexOfName(from.FieldName());
      if (f < 0) return nullptr;
      const int32_t id = oldFields[static_cast<size_t>(f)].ObjectID;
      for (const TORBAdvFieldDef& a : AdvFieldDefs)
        if (a.FieldID == id) return FindField(a.Name);
      return nullptr;
    };
    bool cont = true;
    // Errors are not tolerated here, so a failing row throws and triggers undo. Only a user stop
    // returns false.
    copied = copy.Run(log, cont);
    if (AfterRestructure) AfterRestructure(*this);
    Close();
    old->Close();
  } catch (...) {
    undo();
    throw;
  }
  if (!copied) {
    undo();
    return false;
  }
  try {
    // If the old table cannot be deleted, the restructured table stays in place with its rows and
    // the error is logged.
    Sibling(oldName)->DeleteTable();
  } catch (const std::exception& e) {
    log += "Error restructuring table. Cannot delete table due to error: " + ErrorText(e) + "\n";
    return false;
  }
  return true;
}

}  // namespace orb
