// The dataset components: TORBDataSet (a dataset over an engine cursor),
// TORBTable (one table) and TORBQuery (one SQL statement).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orb/ORBDataSet.h"
#include "orb/ORBUtils.h"
#include "orb/ORBDatabase.h"

namespace orb {

class TORBLocalCursor;

class TORBDataSet : public TDataSet, public TORBDatabaseClient {
 public:
  ~TORBDataSet() override;
  static constexpr const char* CurrentVersion = "5.13 ";

  const std::string& DatabaseName() const { return databaseName_; }
  // "MEMORY" (any letter case) also sets InMemory.
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool InMemory() const { return inMemory_; }
  void SetInMemory(bool on);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  // The database component held while open (null when closed).
  TORBDatabase* Database() const { return database_; }
  // The engine cursor while open, else null.
  TORBLocalCursor* EngineCursor() const;

  void CloseDataSet() override { Close(); }

 protected:
  TORBDataSet();
  // The open cursor of the dataset's table or statement.
  virtual std::unique_ptr<TORBLocalCursor> CreateCursor(TORBLocalSession& handle) = 0;
  virtual void AfterCursorOpen() {}
  // IndexDefs from the open cursor.
  void LoadIndexDefs();
  TORBLocalCursor& Cursor() const;
  // Raises EORBEngineError for a non-zero result code of the cursor.
  void CheckResult() const;

  void InternalOpen() override;
  void InternalInitFieldDefs() override;
  void InternalClose() override;
  bool IsCursorOpen() const override;
  size_t RecordBufferSize() const override;
  void InternalInitRecord(uint8_t* buf) override;
  void InternalFirst() override;
  void InternalLast() override;
  TGetResult GetRecord(uint8_t* buf, TGetMode mode, bool doCheck) override;
  void GetBookmarkData(const uint8_t* buf, TBookmark& out) override;
  void SetBookmarkData(uint8_t* buf, const TBookmark& bm) override;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buf) override;
  void SetBookmarkFlag(uint8_t* buf, TBookmarkFlag flag) override;
  void InternalGotoBookmark(const TBookmark& bm) override;
  void InternalSetToRecord(const uint8_t* buf) override;
  bool InternalBookmarkValid(const TBookmark& bm) override;
  int InternalCompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  int GetRecordCount() override;
  int GetRecNo() override;
  void SetRecNo(int n) override;
  bool GetCanModify() override;
  bool GetFieldData(const TField& field, TORBVariant& out) override;
  bool GetFieldText(const TField& field, bool wholeBytes, std::string& out, bool& isNull) override;
  bool GetFieldIsNull(const TField& field, bool& isNull) override;
  void SetFieldData(const TField& field, const TORBVariant* value) override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void FilterChanged() override;
  bool LocateRecord(std::string_view keyFields, const std::vector<TORBVariant>& values, TLocateOptions options,
                    bool syncCursor) override;

  std::unique_ptr<TORBLocalCursor> cursor_;

 private:
  void HoldDatabase();
  void ReleaseDatabase();
  void ApplyFilter();

  std::string databaseName_, sessionName_;
  bool inMemory_ = false;
  bool readOnly_ = false;
  TORBDatabase* database_ = nullptr;
  TWipedBytes oldValues_;  // the record as read before an edit
  bool editing_ = false;
};

// The engine's own definition of a field, beside the dataset's FieldDefs:
// what a create, copy or restructure needs that FieldDefs cannot hold.
struct TORBAdvFieldDef {
  std::string Name;
  // The field's id in its stored table (-1 for a new field): a restructure
  // matches fields by it, so a renamed field keeps its values.
  int32_t FieldID = -1;
  uint8_t DataType = 0;  // declared engine type
  bool Required = false;
  int32_t Size = 0;
  TORBVariant DefaultValue, MinValue, MaxValue;
  int64_t AutoincIncrement = 1, AutoincInitialValue = 0, AutoincMinValue = 0, AutoincMaxValue = INT64_MAX;
  bool AutoincCycled = false;
  uint8_t BlobCompressionAlgorithm = 0, BlobCompressionMode = 0;
  int32_t BlobBlockSize = 102400;
};

struct TORBAdvIndexDef {
  std::string Name;
  // Field names separated by ';' (',' is read as ';').
  std::string Fields, DescFields, CaseInsFields;
  uint8_t Options = 0;          // TIndexOption
  std::string MaxIndexedSizes;  // one number per column, ';'-separated
  bool Temporary = false;
};

// Progress of a long table operation; clearing Continue stops it.
using TORBProgressEvent = std::function<void(TDataSet& Sender, int PercentDone, bool& Continue)>;
using TORBTableNotifyEvent = std::function<void(TDataSet& Sender)>;

class TORBTable : public TORBDataSet {
 public:
  TORBTable();
  ~TORBTable() override;

  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  // The active index by name; '' is physical order. Reading IndexFieldNames
  // then gives ''.
  const std::string& IndexName() const { return indexName_; }
  void SetIndexName(const std::string& name);
  // The index whose fields are these ("A;B"); IndexName then reads ''.
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& fields);
  // The database reports the table (errors give false).
  bool Exists();

  // The engine copies of the definitions. CreateTable and RestructureTable
  // use them when AdvFieldDefs is not empty; ReadAdvDefs fills them from
  // the stored table.
  std::vector<TORBAdvFieldDef> AdvFieldDefs;
  std::vector<TORBAdvIndexDef> AdvIndexDefs;
  void ReadAdvDefs();

  TORBTableNotifyEvent BeforeCopy, AfterCopy, BeforeImport, AfterImport, BeforeRestructure, AfterRestructure;
  TORBProgressEvent OnCopyProgress, OnImportProgress, OnRestructureProgress;

  // From the engine copies when there are any, else from FieldDefs and
  // IndexDefs (a Required field is NOT NULL). A table of that name is replaced.
  void CreateTable();
  // Makes this (closed) table a copy of `source`: structure, the indexes
  // (its own for an engine dataset, else `indexDefs`) and rows. Problems go
  // to the log; true when there were none.
  bool ImportTable(TDataSet& source, std::string& log, const TIndexDefs* indexDefs = nullptr);
  bool ImportTable(TDataSet& source);
  // A table newTableName with this table's structure (and indexes) and rows,
  // in the database file `destinationFileName` ("" = this table's database,
  // "MEMORY" = the memory database). With ignoreErrors problems are logged
  // instead of raised (row problems are always only logged). False when
  // stopped through Continue or a problem stopped the copy.
  bool CopyTable(const std::string& newTableName, std::string& log, const std::string& destinationFileName = "",
                 const std::string& destinationPassword = "", bool copyIndexes = true, bool overwrite = false,
                 bool ignoreErrors = false, int progressMin = 0, int progressMax = 100);
  bool CopyTable(const std::string& newTableName, std::string& log, const std::string& destinationFileName,
                 const std::string& destinationPassword, bool copyIndexes, bool overwrite, bool ignoreErrors,
                 int progressMin, int progressMax, bool& Continue);
  // Applies AdvFieldDefs and AdvIndexDefs to the stored (closed) table,
  // keeping its rows; fields are matched by FieldID. The table is as it was
  // unless the whole change succeeded.
  bool RestructureTable(std::string& log);
  void RenameField(const std::string& oldName, const std::string& newName);
  void EmptyTable();
  void DeleteTable();
  void RenameTable(const std::string& newName);
  void AddIndex(const std::string& name, const std::string& fields, uint8_t options = 0,
                const std::string& descFields = "", const std::string& caseInsFields = "");
  void DeleteIndex(const std::string& name);

  // Restricts the records to those whose active index key lies between the
  // bounds (values of the leading index fields; fewer values compare a
  // partial key).
  void SetRange(const std::vector<TORBVariant>& start, const std::vector<TORBVariant>& end,
                bool startExclusive = false, bool endExclusive = false);
  void CancelRange();
  // Moves to the record whose active index key equals the values (FindKey)
  // or to the first at or after them (FindNearest).
  bool FindKey(const std::vector<TORBVariant>& values);
  void FindNearest(const std::vector<TORBVariant>& values);
  int64_t GetLastAutoIncValue(const std::string& fieldName);

 protected:
  std::unique_ptr<TORBLocalCursor> CreateCursor(TORBLocalSession& handle) override;
  void InternalInitFieldDefs() override;

 private:
  std::vector<uint8_t> KeyBuffer(const std::vector<TORBVariant>& values);
  // Runs `f` on the open cursor (then reloads IndexDefs), or on one opened for the call.
  void OnTableCursor(const std::function<void(TORBLocalCursor&)>& f);
  // Another component on a table of this one's database.
  std::unique_ptr<TORBTable> Sibling(const std::string& tableName) const;
  void SelectIndex();
  // A short-lived cursor for table-level commands while closed.
  template <class F>
  void WithClosedCursor(const char* operation, F f);

  std::string tableName_, indexName_, indexFieldNames_;
  bool exclusive_ = false;
};

// A value of a statement parameter: ":name" is found by name (letter case
// ignored), "?" takes the values in list order.
struct TORBParam {
  std::string Name;
  TORBVariant Value;
};

class TORBQueryEngine;

// SQL statements: Open shows the rows of the text's last SELECT as a
// read-only dataset; ExecSQL runs statements that return no rows.
class TORBQuery : public TORBDataSet {
 public:
  TORBQuery();
  ~TORBQuery() override;
  // The text, one line per entry.
  std::vector<std::string> SQL;
  std::vector<TORBParam> Params;
  // The parameter of that name, added (NULL) when there is none.
  TORBParam& ParamByName(const std::string& name);
  bool RequestLive = false;
  bool ParamCheck = true;
  bool IsQuery() const override { return true; }
  void ExecSQL();
  // Rows inserted, changed or deleted by the last Open or ExecSQL.
  int64_t RowsAffected() const { return rowsAffected_; }

 protected:
  std::unique_ptr<TORBLocalCursor> CreateCursor(TORBLocalSession& handle) override;
  void InternalClose() override;

 private:
  std::string Text() const;
  std::unique_ptr<TORBQueryEngine> engine_;
  int64_t rowsAffected_ = 0;
};

}  // namespace orb
