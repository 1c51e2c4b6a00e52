// The dataset components: TORBDataSet (a dataset over an engine cursor),
// TORBTable (one table) and TORBQuery (one SQL statement).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orb/ORBDataSet.h"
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

  void CloseDataSet() override { Close(); }

 protected:
  TORBDataSet();
  // The open cursor of the dataset's table or statement.
  virtual std::unique_ptr<TORBLocalCursor> CreateCursor(TORBLocalSession& handle) = 0;
  virtual void AfterCursorOpen() {}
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
  std::vector<uint8_t> oldValues_;
  bool editing_ = false;
};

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

  // From FieldDefs and IndexDefs; a Required field definition is NOT NULL.
  void CreateTable();
  void EmptyTable();
  void DeleteTable();
  void RenameTable(const std::string& newName);
  void AddIndex(const std::string& name, const std::string& fields, uint8_t options = 0);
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
  void SelectIndex();
  // A short-lived cursor for table-level commands while closed.
  template <class F>
  void WithClosedCursor(const char* operation, F f);

  std::string tableName_, indexName_, indexFieldNames_;
  bool exclusive_ = false;
};

// One SQL statement. Until the SQL layer lands, opening or running it
// reports that SQL is not supported.
class TORBQuery : public TORBDataSet {
 public:
  TORBQuery();
  std::vector<std::string> SQL;
  bool RequestLive = false;
  bool ParamCheck = true;
  bool IsQuery() const override { return true; }
  void ExecSQL();
  int RowsAffected() const { return 0; }

 protected:
  std::unique_ptr<TORBLocalCursor> CreateCursor(TORBLocalSession& handle) override;
};

}  // namespace orb
