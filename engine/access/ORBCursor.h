// TORBCursor: one dataset's or operator's view of one open table (position,
// record buffer, active index, range, filter, BLOB streams, the result of the
// last change), and TORBLocalCursor, the cursor of the in-process engine,
// which adds the multi-user locks and the optimistic re-read checks.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "expr/ORBExprNodes.h"
#include "tables/ORBTableData.h"

namespace orb {

class TORBLocalSession;
class TORBDatabaseData;
class TORBStream;
class TORBExpression;

// Result codes of Edit, Post, Delete and Cancel (LastErrorCode).
enum TORBCursorResult : int32_t {
  crcOK = 0,
  crcAddFailed = -1,
  crcUpdateFailed = -2,
  crcDeleteFailed = -3,
  crcModifiedOnUpdate = -4,
  crcModifiedOnDelete = -5,
  crcDeletedOnUpdate = -6,
  crcDeletedOnDelete = -7,
  crcException = -8,
  crcTemporaryUpdate = -9,
  crcTemporaryDelete = -10,
  crcRecordLocked = -12,
  crcTableLocked = -13,
};

// The bookmark flag of a record buffer.
enum TORBBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

// How hard the multi-user protocol tries (attempts and waits in ms); tests
// shorten them.
struct TORBCursorRetry {
  static inline int EditTableTries = 900, EditTableDelayMs = 100;
  static inline int RecordTries = 15, RecordDelayMs = 100, RecordTotalMs = 1500;
  static inline int PostTableTries = 2250, PostSleepMs = 40;
  static inline int DeleteTableTries = 900, DeleteSleepMs = 100;
  static inline int ReadTableTries = 900, ReadTableDelayMs = 100;
  static inline int BlobTableTries = 2250, BlobTableDelayMs = 40;
};

// Where a cursor stands, saved around temporary repositioning.
struct TORBCursorPosition {
  bool IsBOF = true, IsEOF = false;
  TORBRecordID Id;
};

// Modes of OpenBlob.
enum TORBBlobOpenMode : int { bomRead = 0, bomWrite = 1, bomReadWrite = 2 };

class TORBCursor {
 public:
  virtual ~TORBCursor() = default;

  std::string TableName;
  // Open options, copied from the component; ReadOnly is forced on for a
  // read-only file.
  bool ReadOnly = false, Exclusive = false, InMemory = false, Temporary = false;
  bool DisableTempFiles = false, RepairOpen = false, AutoCreate = false;
  // The visible fields were handed in from outside (a query's projection).
  bool HasProjection = false;

  // The buffer the next call reads or writes (RecordBufferSize bytes), set
  // by the owner before every call; the image taken at Edit for Post.
  uint8_t* RecordBuffer = nullptr;
  const uint8_t* OldRecordBuffer = nullptr;
  int32_t LastErrorCode = 0;
  std::string LastErrorText;

  // Record buffer layout: data (null bitmap and values), then a 7-byte
  // bookmark (page int32, slot uint16, flag), then the calculated fields.
  int32_t DataSize() const { return dataSize_; }
  int32_t BookmarkOffset() const { return dataSize_; }
  int32_t CalcFieldsOffset() const { return dataSize_ + 7; }
  int32_t CompareSize() const { return dataSize_ + 7; }
  int32_t KeyBufferSize() const { return dataSize_ + 6; }
  int32_t FirstValueOffset() const { return firstValueOffset_; }
  int32_t RecordBufferSize() const { return dataSize_ + 7 + calcFieldsSize_; }
  void SetCalcFieldsSize(int32_t size) { calcFieldsSize_ = size; }

  const TORBFieldDefs& TableFieldDefs() const { return tableFields_; }
  // The fields the owner sees; each visible field maps to a table field.
  const TORBFieldDefs& VisibleFieldDefs() const { return visibleFields_; }
  void SetProjection(const TORBFieldDefs& visible, const std::vector<int>& tableFieldNos);
  int TableFieldNo(int visibleNo) const;
  const TORBConstraintDefs& ConstraintDefs() const { return constraints_; }
  const std::string& IndexName() const { return indexName_; }
  int32_t IndexID() const { return indexID_; }

  bool IsOpen() const { return isOpen_; }
  virtual bool IsBOF() const = 0;
  virtual bool IsEOF() const = 0;
  virtual TORBRecordID CurrentRecordID() const = 0;

  // --- table-level commands ----------------------------------------------
  // A table of that name is replaced.
  virtual void CreateTable(const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                           const TORBConstraintDefs& constraints) = 0;
  virtual void DeleteTable() = 0;
  virtual void EmptyTable() = 0;
  virtual void RenameTable(const std::string& newName) = 0;
  virtual void InitFieldDefs() = 0;
  // Memory and temporary tables that AutoCreate may make take the definitions.
  virtual void OpenTable(const TORBFieldDefs& fields = {}, const TORBIndexDefs& indexes = {},
                         const TORBConstraintDefs& constraints = {}) = 0;
  virtual void CloseTable() = 0;
  virtual bool LockTable(int kind, int attempts, int delayMs) = 0;
  virtual void UnlockTable(int kind) = 0;
  virtual void RenameField(const std::string& oldName, const std::string& newName) = 0;
  virtual const TORBIndexDefs& GetIndexDefs() = 0;
  virtual void AddIndex(const TORBIndexDef& def) = 0;
  virtual void DeleteIndex(const std::string& name) = 0;
  virtual void DeleteAllIndexes() = 0;
  virtual std::string CreateTemporaryIndex(const std::vector<std::string>& fields,
                                           const std::vector<std::string>& descending,
                                           const std::vector<std::string>& caseInsensitive) = 0;
  virtual bool FindIndexForFields(const std::vector<std::string>& fields, const std::vector<std::string>& descending,
                                  const std::vector<std::string>& caseInsensitive) = 0;

  // --- records -------------------------------------------------------------
  virtual void CopyFieldValue(int fieldNo, bool byVisibleNo, TORBCursor& source, int sourceFieldNo) = 0;
  // Every field NULL, defaults applied when asked (not for temporary tables).
  virtual void InitRecordBuffer(uint8_t* buffer, bool applyDefaults) = 0;
  // Drops the in-memory BLOB values the buffer carries.
  virtual void ReleaseRecordBuffer(uint8_t* buffer) = 0;
  virtual int64_t GetRecordCount() = 0;
  // 0 current, 1 next, 2 prior into RecordBuffer; answers 0 found, 1 BOF, 2 EOF, 3 not found.
  virtual int GetRecord(int mode) = 0;
  virtual void SetRecNo(int64_t recNo) = 0;
  virtual int64_t GetRecNo() = 0;
  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void BeginInsert() {}
  virtual void Edit() = 0;
  virtual void Cancel(bool wasInsert) = 0;
  virtual void Post(bool isInsert) = 0;
  virtual void Delete() = 0;
  // A filter text; a parse error propagates and leaves no filter.
  virtual void SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) = 0;
  virtual void ClearFilter() = 0;
  // The owner's per-record filter (called with RecordBuffer holding the record).
  virtual void SetFilterCallback(std::function<bool(const uint8_t* record)> callback) = 0;
  virtual bool Locate(const std::string& keyFields, const std::vector<TORBVariant>& keyValues, bool caseInsensitive,
                      bool partialKey) = 0;
  // Searches the active index with the key buffer's values (kind 1..5).
  virtual bool FindKey(const uint8_t* keyBuffer, int comparisonKind) = 0;
  virtual bool LocateField(const std::string& fieldName, int comparisonKind, const TORBVariant& value) = 0;
  // A stream over a BLOB field (1-based table field number) of RecordBuffer.
  virtual TORBStream& OpenBlob(bool inInsert, bool inEdit, bool inBrowse, int mode, int fieldNo) = 0;
  // Closes the field's streams; a written one first stores its value into RecordBuffer.
  virtual void CloseBlob(int fieldNo) = 0;
  virtual void FreeBlobs(bool onlyWritable) = 0;
  virtual int64_t GetLastAutoIncValue(int fieldNo) = 0;
  virtual void BeginStatement() = 0;
  virtual void CommitStatement() = 0;
  virtual void RollbackStatement() = 0;

  // --- positions, bookmarks, ranges -----------------------------------------
  virtual void SetIndex(const std::string& name) = 0;
  virtual TORBCursorPosition SavePosition() const = 0;
  virtual void RestorePosition(const TORBCursorPosition& p) = 0;
  virtual void GotoBookmark(TORBRecordID id) = 0;
  // Reading the record there succeeds; the position is kept.
  virtual bool BookmarkValid(TORBRecordID id) = 0;
  // -1, 0, 1 by record number in the visible order; the position is kept.
  virtual int CompareBookmarks(TORBRecordID a, TORBRecordID b) = 0;
  // Bounds are key buffers over the active index (record layout; the field
  // count 0 means every index field). Null pointers: no bound.
  virtual void SetRange(const uint8_t* start, const uint8_t* end, bool startExclusive, bool endExclusive,
                        int startFieldCount, int endFieldCount) = 0;
  virtual void ClearRange() = 0;
  virtual bool IsRestricted() const = 0;

  // Field values of RecordBuffer (0-based field numbers).
  TORBVariant GetFieldValue(int fieldNo, bool visible) const;
  void SetFieldValue(int fieldNo, bool visible, const TORBVariant& value);
  // The bookmark of a buffer.
  static TORBRecordID BookmarkOf(const uint8_t* buffer, int32_t dataSize);
  static void SetBookmark(uint8_t* buffer, int32_t dataSize, TORBRecordID id, uint8_t flag);

 protected:
  const TORBFieldDef& FieldAt(int fieldNo, bool visible) const;

  TORBFieldDefs tableFields_, visibleFields_;
  std::vector<int> visibleToTable_;
  TORBIndexDefs indexes_;
  TORBConstraintDefs constraints_;
  std::string indexName_;
  int32_t indexID_ = -1;
  int32_t dataSize_ = 0, firstValueOffset_ = 0, calcFieldsSize_ = 0;
  bool isOpen_ = false;
};

class TORBLocalCursor final : public TORBCursor {
 public:
  TORBLocalCursor(TORBLocalSession& session, std::string tableName);
  ~TORBLocalCursor() override;
  TORBLocalCursor(const TORBLocalCursor&) = delete;
  TORBLocalCursor& operator=(const TORBLocalCursor&) = delete;

  TORBLocalSession& Session() const { return session_; }
  bool IsBOF() const override { return tc_.Bof; }
  bool IsEOF() const override { return tc_.Eof; }
  TORBRecordID CurrentRecordID() const override { return tc_.Current; }
  // The open table ("Nil pointer occured" when closed).
  TORBTableData& Table() const;

  void CreateTable(const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                   const TORBConstraintDefs& constraints) override;
  void DeleteTable() override;
  void EmptyTable() override;
  void RenameTable(const std::string& newName) override;
  void InitFieldDefs() override;
  void OpenTable(const TORBFieldDefs& fields = {}, const TORBIndexDefs& indexes = {},
                 const TORBConstraintDefs& constraints = {}) override;
  void CloseTable() override;
  bool LockTable(int kind, int attempts, int delayMs) override;
  void UnlockTable(int kind) override;
  void RenameField(const std::string& oldName, const std::string& newName) override;
  const TORBIndexDefs& GetIndexDefs() override;
  void AddIndex(const TORBIndexDef& def) override;
  void DeleteIndex(const std::string& name) override;
  void DeleteAllIndexes() override;
  std::string CreateTemporaryIndex(const std::vector<std::string>& fields, const std::vector<std::string>& descending,
                                   const std::vector<std::string>& caseInsensitive) override;
  bool FindIndexForFields(const std::vector<std::string>& fields, const std::vector<std::string>& descending,
                          const std::vector<std::string>& caseInsensitive) override;

  void CopyFieldValue(int fieldNo, bool byVisibleNo, TORBCursor& source, int sourceFieldNo) override;
  void InitRecordBuffer(uint8_t* buffer, bool applyDefaults) override;
  void ReleaseRecordBuffer(uint8_t* buffer) override;
  int64_t GetRecordCount() override;
  int GetRecord(int mode) override;
  // Up to `max` records after the current one, in memory form (DataSize
  // bytes each) back to back, without the record buffer; 0 at the end,
  // SIZE_MAX when the cursor must read one by one (a filter, an index).
  size_t ReadRecords(std::vector<uint8_t>& out, size_t max);
  void SetRecNo(int64_t recNo) override;
  int64_t GetRecNo() override;
  void First() override;
  void Last() override;
  void Edit() override;
  void Cancel(bool wasInsert) override;
  void Post(bool isInsert) override;
  void Delete() override;
  void SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) override;
  void ClearFilter() override;
  // A condition parsed elsewhere (an SQL WHERE part on this table alone) as
  // the filter; its field references must be unbound. The search planner
  // sees its AND parts as it sees a filter text's.
  void SetFilterCondition(TORBExprNodePtr condition);
  void SetFilterCallback(std::function<bool(const uint8_t* record)> callback) override;
  bool Locate(const std::string& keyFields, const std::vector<TORBVariant>& keyValues, bool caseInsensitive,
              bool partialKey) override;
  bool FindKey(const uint8_t* keyBuffer, int comparisonKind) override;
  bool LocateField(const std::string& fieldName, int comparisonKind, const TORBVariant& value) override;
  TORBStream& OpenBlob(bool inInsert, bool inEdit, bool inBrowse, int mode, int fieldNo) override;
  void CloseBlob(int fieldNo) override;
  void FreeBlobs(bool onlyWritable) override;
  int64_t GetLastAutoIncValue(int fieldNo) override;
  void RaiseLastAutoIncValue(int fieldNo, int64_t value);
  void BeginStatement() override;
  void CommitStatement() override;
  void RollbackStatement() override;

  void SetIndex(const std::string& name) override;
  TORBCursorPosition SavePosition() const override;
  void RestorePosition(const TORBCursorPosition& p) override;
  void GotoBookmark(TORBRecordID id) override;
  bool BookmarkValid(TORBRecordID id) override;
  int CompareBookmarks(TORBRecordID a, TORBRecordID b) override;
  void SetRange(const uint8_t* start, const uint8_t* end, bool startExclusive, bool endExclusive, int startFieldCount,
                int endFieldCount) override;
  void ClearRange() override;
  bool IsRestricted() const override;

  // The whole value of a BLOB field (0-based table field) of RecordBuffer,
  // read without a stream where the stored form allows.
  // Index `index` (a number in GetIndexDefs) entry by entry in key order,
  // whatever the cursor's range and filter; fn(stored key, record id)
  // answers how to go on as for TORBTableData::ScanIndex. The keys are laid
  // out as IndexKeys says. `wholeLeaf(first key, last key, count)` may take
  // a leaf's entries at once: fn then does not see them. `from`: as for
  // TORBTableData::ScanIndex.
  void ScanIndex(int index, const std::function<int(const uint8_t*, TORBRecordID)>& fn,
                 const std::function<bool(const uint8_t*, const uint8_t*, int)>& wholeLeaf = {},
                 const uint8_t* from = nullptr);
  const TORBRecordKeyRef& IndexKeys(int index);
  // Record `id` into the record buffer, the position left as it is; false
  // when the record is gone.
  bool ReadRecordAt(TORBRecordID id);
  std::vector<uint8_t> GetBlobValue(int fieldNo);
  void SetBlobValue(int fieldNo, const std::vector<uint8_t>& value);
  // Runs the table's and the storage's checks (tests, `orb check`).
  std::vector<std::string> CheckTable();

 private:
  class Access;
  class Restriction;
  struct OpenStream;

  TORBDatabaseData& Database() const;
  void SyncSession();
  // Between RecordBuffer and the table's view of the cursor's record.
  void BufferToTable();
  void TableToBuffer(uint8_t flag = bfCurrent);
  void CheckFieldNo(int fieldNo) const;
  // Installs the combined restriction (range, filter, callback) in the table.
  void ApplyRestriction();
  bool LockRecordWithin(TORBRecordID id);
  void ReleaseEditLocks(TORBRecordID id, bool tableLock);
  bool MultiUserDisk() const;
  std::unique_ptr<TORBTableCursor> ShortLived();

  TORBLocalSession& session_;
  TORBDatabaseData* db_ = nullptr;
  TORBTableData* table_ = nullptr;
  TORBTableCursor tc_;
  std::unique_ptr<TORBRecordFilter> filterExpr_;
  std::function<bool(const uint8_t*)> callback_;
  // The table's copy of the current record may not be the stored one (the
  // owner's values were copied in, or the position was set from outside).
  bool stale_ = false;
  // GotoBookmark named the record the table's copy was read from, at the
  // table's change counter copyStamp_: unchanged since, it need not be re-read.
  bool keepCopy_ = false;
  int32_t copyStamp_ = -1;
  void RefreshStaleKey();
  std::vector<uint8_t> rangeStart_, rangeEnd_;
  std::vector<uint8_t> scratch_;  // records read by ReadRecordAt
  bool hasRangeStart_ = false, hasRangeEnd_ = false;
  bool rangeStartExclusive_ = false, rangeEndExclusive_ = false;
  int rangeStartFields_ = 0, rangeEndFields_ = 0;
  std::unique_ptr<Restriction> restriction_;
  std::vector<std::unique_ptr<OpenStream>> openBlobs_;
  bool statementPending_ = false;
  // Multi-user: what Edit took and Post or Cancel gives back.
  bool editLocked_ = false;
  int editTableKind_ = 0;
  TORBRecordID editRecord_;
};

}  // namespace orb
