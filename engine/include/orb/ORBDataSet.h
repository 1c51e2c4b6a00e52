// TDataSet: the engine's dataset base (states, one active record buffer,
// navigation, editing, bookmarks, fields, filters, searches, events and change
// notifications) over abstract record-buffer hooks that a store implements.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orb/ORBFields.h"

namespace orb {

enum TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter };

enum class TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum class TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum class TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum class TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TFilterOptions = uint8_t;
using TLocateOptions = uint8_t;

// Opaque position of a record; empty means none.
using TBookmark = std::vector<uint8_t>;

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int32_t Size = 0;
  bool Required = false;
  bool ReadOnly = false;
  int FieldNo = 0;  // 1-based, given by Add
};

// Names compare case-insensitively.
class TFieldDefs {
 public:
  TFieldDef& Add(std::string name, TFieldType type, int32_t size = 0, bool required = false);
  const TFieldDef* Find(std::string_view name) const;
  int IndexOf(std::string_view name) const;
  int Count() const { return static_cast<int>(items_.size()); }
  const TFieldDef& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  TFieldDef& operator[](int i) { return items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TFieldDef> items_;
};

enum TIndexOption : uint8_t { ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8 };

struct TIndexDef {
  std::string Name;
  std::string Fields;  // "A;B"
  uint8_t Options = 0;
  // Columns descending or case-insensitive beyond what Options says of all.
  std::string DescFields, CaseInsFields;
};

class TIndexDefs {
 public:
  TIndexDef& Add(std::string name, std::string fields, uint8_t options = 0);
  const TIndexDef* Find(std::string_view name) const;
  int Count() const { return static_cast<int>(items_.size()); }
  const TIndexDef& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TIndexDef> items_;
};

// What a view is told. While controls are disabled nothing is sent; the
// outermost EnableControls sends one DataSetChanged (and StateChanged when the
// state differs), and ActiveChanged when the dataset opened or closed meanwhile.
class TDataSetObserver {
 public:
  virtual ~TDataSetObserver() = default;
  virtual void ActiveChanged(TDataSet&) {}
  virtual void DataSetChanged(TDataSet&) {}
  // field is null when the whole record changed.
  virtual void RecordChanged(TDataSet&, TField*) {}
  virtual void DataSetScrolled(TDataSet&, int) {}
  virtual void StateChanged(TDataSet&) {}
};

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception&, TDataAction&)>;

// A store derives from it and implements the hooks; its destructor must call
// Close, since the base cannot reach the hooks once the store is gone.
// Observers must be removed before they die.
class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // Lifecycle. Close cancels a pending edit or insert; it never posts.
  void Open();
  void Close();
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool v) { v ? Open() : Close(); }
  TDataSetState State() const { return state_; }

  // Navigation.
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Answers the number of records actually moved (negative backwards).
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const;
  int RecordCount();
  // 1-based; -1 while inserting or without a current record.
  int RecNo();
  void RecNo(int n);

  // Editing.
  void Edit();
  void Insert();
  void Append();
  // Virtual so that a store can give the set-key state its own meaning.
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void Refresh();
  // Posts a modified edit or insert, cancels an unmodified one.
  void CheckBrowseMode();
  bool Modified() const { return modified_; }
  bool CanModify() { return GetCanModify(); }

  // Bookmarks. Going to an empty bookmark does nothing.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bm);
  bool BookmarkValid(const TBookmark& bm);
  // An empty bookmark sorts after any other.
  int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // Fields. Fields added before Open are kept (persistent); otherwise Open
  // creates one per field definition and Close drops them.
  TField* AddField(std::unique_ptr<TField> field);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int i) const { return *fields_.at(static_cast<size_t>(i)); }
  // Raises "Field '%s' not found".
  TField& FieldByName(std::string_view name) const;
  TField* FindField(std::string_view name) const;
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  TIndexDefs& IndexDefs() { return indexDefs_; }

  // Filters: the store applies the text, the base the callback.
  const std::string& Filter() const { return filter_; }
  void SetFilter(std::string text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool v);
  TFilterOptions FilterOptions() const { return filterOptions_; }
  void SetFilterOptions(TFilterOptions o);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  void SetOnFilterRecord(TFilterRecordEvent fn);

  // Searches. keyFields is "A;B" with one value per field.
  bool Locate(std::string_view keyFields, const std::vector<TORBVariant>& values, TLocateOptions options = 0);
  // The values of resultFields ("A;B") in the first matching record, without
  // moving; empty when nothing matches.
  std::vector<TORBVariant> Lookup(std::string_view keyFields, const std::vector<TORBVariant>& values,
                                  std::string_view resultFields);
  // Records passing the filter text and callback, also while not Filtered.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }

  // Views: notifications and reading another row.
  void AddObserver(TDataSetObserver* o);
  void RemoveObserver(TDataSetObserver* o);
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }
  // Reads record recNo (1-based): fields answer its values inside fn. The
  // current record, state and position stay; no event or notification is
  // sent. False when there is no such record. Inside fn records cannot be
  // moved or changed.
  bool ReadRow(int recNo, const std::function<void(TDataSet&)>& fn);

  std::unique_ptr<TBlobStream> CreateBlobStreamFor(TField& field, TBlobStreamMode mode) {
    return CreateBlobStream(field, mode);
  }

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;
  // Handed exceptions of OnFilterRecord; without it they propagate.
  std::function<void(TDataSet&, std::exception_ptr)> OnException;

 protected:
  // Opening and closing the store.
  virtual void InternalOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual size_t RecordBufferSize() const = 0;

  // Records. The cursor is the store's position; GetRecord moves it (Next,
  // Prior) or re-reads it (Current) into buf.
  virtual void InternalInitRecord(uint8_t* buf) = 0;
  virtual void InternalFirst() = 0;  // before the first record
  virtual void InternalLast() = 0;   // after the last record
  virtual TGetResult GetRecord(uint8_t* buf, TGetMode mode, bool doCheck) = 0;
  virtual void GetBookmarkData(const uint8_t* buf, TBookmark& out) = 0;
  virtual void SetBookmarkData(uint8_t* buf, const TBookmark& bm) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buf) = 0;
  virtual void SetBookmarkFlag(uint8_t* buf, TBookmarkFlag flag) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bm) = 0;
  virtual void InternalSetToRecord(const uint8_t* buf) = 0;
  // Both see non-empty bookmarks only; the public forms answer for empty ones.
  virtual bool InternalBookmarkValid(const TBookmark& bm) = 0;
  virtual int InternalCompareBookmarks(const TBookmark& a, const TBookmark& b) = 0;  // <0, 0, >0
  virtual int GetRecordCount() = 0;
  // Of the record in CurrentBuffer(); SetRecNo only positions the cursor.
  virtual int GetRecNo() = 0;
  virtual void SetRecNo(int n) = 0;
  virtual bool GetCanModify() { return true; }

  // Field values of CurrentBuffer(); false (out untouched) for NULL. The base
  // answers calculated fields itself.
  virtual bool GetFieldData(const TField& field, TORBVariant& out) = 0;
  virtual void SetFieldData(const TField& field, const TORBVariant* value) = 0;
  // What AsString gives, straight from CurrentBuffer() without building a
  // value: a single-byte string field's text, or (wholeBytes) a BLOB field's
  // bytes. False when the store leaves the field to GetFieldData.
  virtual bool GetFieldText(const TField& field, bool wholeBytes, std::string& out, bool& isNull);
  // Whether the field is NULL, without reading its value; false when the
  // store leaves it to GetFieldData.
  virtual bool GetFieldIsNull(const TField& field, bool& isNull);

  // Changes. The cursor is on the active record for Edit and Delete and at
  // the insertion point for Insert (the active buffer's flag tells Append by
  // bfEOF). After InternalPost the cursor is on the posted record; after
  // InternalDelete GetRecord(gmCurrent) answers the following one.
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual void InternalHandleException(std::exception_ptr e);
  virtual std::unique_ptr<TBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

  // Called when Filter, Filtered or FilterOptions change while open; the
  // store starts or stops applying the text.
  virtual void FilterChanged() {}
  // A store that runs the filter callback itself answers true.
  virtual bool AppliesFilterRecord() const { return false; }

  // Leaves a match in TempBuffer(). The default scans every visible record
  // from the first and keeps the cursor on a match when syncCursor, else
  // puts it back where it was.
  virtual bool LocateRecord(std::string_view keyFields, const std::vector<TORBVariant>& values,
                            TLocateOptions options, bool syncCursor);

  // For the hooks.
  uint8_t* ActiveBuffer();
  // The buffer fields read and write: the active one, or the one being
  // filtered, calculated or read by ReadRow.
  uint8_t* CurrentBuffer();
  uint8_t* TempBuffer();
  // Runs the filter callback on TempBuffer() in the filter state; for a
  // store that applies it itself.
  bool RecordAccepted();
  // Reads and keeps the record at the cursor, else the next, else the prior.
  void Resync();
  // Tells views when the state changes.
  void SetState(TDataSetState s);

 private:
  friend class TField;
  struct TBuf;
  struct TImpl;

  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify();
  void CheckNotReadingRow() const;
  // GetRecord plus the filter callback and the calculated fields.
  TGetResult FetchRecord(TBuf& buf, TGetMode mode, bool doCheck);
  void CalculateFields(TBuf& buf);
  void ClearCalcFields(TBuf& buf);
  // Makes the scratch buffer the active one.
  void TakeScratch();
  bool AcceptedBy(TBuf& buf);
  // Puts the store's cursor back on the active record (or insertion point).
  void SyncCursor();
  void CreateFields();
  void BindFields();
  void CheckRequiredFields();
  // False when the handler aborted the operation.
  bool RunWithErrorEvent(const TDataSetErrorEvent& ev, const std::function<void()>& fn);
  void StartInsert(bool append);
  void FinishChange(TDataSetState before);
  bool FindRecord(bool restart, bool goForward);
  std::vector<TField*> FieldList(std::string_view names) const;
  bool ReadFieldValue(const TField& f, TORBVariant& out);
  // The fast forms of ReadFieldValue for AsString and IsNull; false: not offered.
  bool ReadFieldText(const TField& f, bool wholeBytes, std::string& out, bool& isNull);
  bool ReadFieldIsNull(const TField& f, bool& isNull);
  void WriteFieldValue(TField& f, const TORBVariant* v);
  void Fire(const TDataSetNotifyEvent& ev) {
    if (ev) ev(*this);
  }

  // Notifications, held back while controls are disabled.
  void NotifyActive();
  void NotifyChanged();
  void NotifyRecord(TField* f);
  void NotifyScrolled(int distance);
  void NotifyState();

  TDataSetState state_ = dsInactive;
  bool bof_ = true, eof_ = true, hasRecord_ = false, modified_ = false;
  bool filtered_ = false;
  TFilterOptions filterOptions_ = 0;
  std::string filter_;
  TFilterRecordEvent onFilterRecord_;
  std::vector<std::unique_ptr<TField>> fields_;
  bool defaultFields_ = false;
  int calcCount_ = 0;
  TFieldDefs fieldDefs_;
  TIndexDefs indexDefs_;
  std::unique_ptr<TImpl> impl_;
  std::vector<TDataSetObserver*> observers_;
  int disableCount_ = 0;
  bool pendingChange_ = false, pendingActive_ = false;
  TDataSetState stateAtDisable_ = dsInactive;
  TBookmark insertReturn_;
};

}  // namespace orb
