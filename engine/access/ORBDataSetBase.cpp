// The dataset base: state machine, buffers, navigation, editing, searches and
// the notification of views, over the store's record-buffer hooks.
#include "orb/ORBDataSet.h"

#include <algorithm>
#include <cstring>

#include "access/ORBDataSetErrors.h"
#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "orb/ORBText.h"
#include "tables/ORBVariant.h"

namespace orb {

namespace {

// Names compare without regard to case. Two ASCII names of equal length are folded byte by byte.
// Any other pair goes to the current collation's comparison with its third argument set, including
// ASCII names of different lengths.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && IsAscii(a) && IsAscii(b))
    return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  return TORBCollation::Current().Compare(a, b, true) == 0;
}

// Strips only blanks (' ') at either end; tabs and other white space stay part of the name.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Text values are handed to a BLOB stream as their string bytes; every other BLOB value is handed
// over as raw bytes.
bool IsTextStorage(uint8_t t) { return IsStringStorage(t) || t == stMemo || t == stWideMemo; }

// A stream over a field's value held in memory; every change is written back
// to the field at once.
class TFieldBlobStream : public TBlobStream {
 public:
  // Write mode empties the field first, so the stream starts at size 0. Read and read-write modes
  // copy the field's whole current value into bytes_; a NULL field gives an empty stream.
  TFieldBlobStream(TField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
    if (mode == TBlobStreamMode::bmWrite) {
      field_.Clear();
    } else if (!field_.IsNull()) {
      const TORBVariant v = field_.Value();
      if (IsTextStorage(v.DataType())) {
        const std::string s = v.AsString();
        bytes_.assign(s.begin(), s.end());
      } else {
        const std::vector<uint8_t> b = v.AsBytes();
        bytes_.assign(b.begin(), b.end());
      }
    }
  }
  // A position at or past the end reads 0 bytes, since Seek may leave pos_ anywhere. Otherwise it
  // copies at most the bytes left after pos_ and advances by that count.
  size_t Read(void* buffer, size_t count) override {
    const size_t n = pos_ >= bytes_.size() ? 0 : std::min<size_t>(count, bytes_.size() - pos_);
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Writing past the end grows bytes_, zero-filling any gap left by a Seek past the end. Every
  // write rewrites the whole field through Store, so many small writes each copy the full value.
  size_t Write(const void* buffer, size_t count) override {
    CheckWritable();
    if (!count) return 0;
    if (pos_ + count > bytes_.size()) bytes_.resize(pos_ + count);
    std::memcpy(bytes_.data() + pos_, buffer, count);
    pos_ += count;
    Store();
    return count;
  }
  // Seek is not bounded by Size; only a later Write or SetSize makes the stream that long.
  uint64_t Seek(uint64_t position) override { return pos_ = static_cast<size_t>(position); }
  uint64_t Position() const override { return pos_; }
  uint64_t Size() const override { return bytes_.size(); }
  // SetSize truncates or zero-extends the bytes and writes the result to the field at once.
  void SetSize(uint64_t size) override {
    CheckWritable();
    bytes_.resize(static_cast<size_t>(size));
    Store();
  }

 private:
  // Only bmRead is refused; both bmWrite and bmReadWrite may change the field.
  void CheckWritable() const {
    if (mode_ == TBlobStreamMode::bmRead) throw EORBException("Cannot write to a stream opened for reading", dserr::NotEditing);
  }
  // Memo and wide-memo fields receive a stMemo string, and every other field a stBlob byte value.
  // A zero-length result clears the field to NULL, so an emptied BLOB reads back as NULL rather
  // than as an empty value.
  void Store() {
    TORBVariant v;
    if (field_.StorageType() == stMemo || field_.StorageType() == stWideMemo)
      v.SetString(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()), stMemo);
    else
      v.SetBytes(bytes_.data(), bytes_.size(), stBlob);
    if (bytes_.empty()) field_.Clear();
    else field_.SetAsVariant(v);
  }

  // Held by reference: the field must outlive the stream.
  TField& field_;
  TBlobStreamMode mode_;
  TWipedBytes bytes_;
  size_t pos_ = 0;
};

}  // namespace

// The name check goes through Find, so "Name" and "NAME" count as duplicates. FieldNo is 1-based
// by position: the third definition added gets FieldNo 3. BindFields later uses this number to tie
// fields to the store.
TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, int32_t size, bool required) {
  if (Find(name)) throw EORBException::Fmt(dserr::DuplicateField, "Duplicate field name '%s'", name);
  TFieldDef d;
  d.Name = std::move(name);
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  d.FieldNo = Count() + 1;
  items_.push_back(std::move(d));
  return items_.back();
}

const TFieldDef* TFieldDefs::Find(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

// Linear search with SameName; answers the 0-based position of the first match, or -1 when none
// matches.
int TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameName(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

// Unlike TFieldDefs::Add, this does not reject a duplicate name; Find then answers the first of
// them.
TIndexDef& TIndexDefs::Add(std::string name, std::string fields, uint8_t options) {
  items_.push_back({std::move(name), std::move(fields), options, {}, {}});
  return items_.back();
}

const TIndexDef* TIndexDefs::Find(std::string_view name) const {
  for (const TIndexDef& d : items_)
    if (SameName(d.Name, name)) return &d;
  return nullptr;
}

// data is the store's record buffer (RecordBufferSize bytes). calc holds the calculated fields'
// values apart from it, indexed by each field's calcIndex_.
struct TDataSet::TBuf {
  TWipedBytes data;  // a record's values, passwords among them
  std::vector<TORBVariant> calc;
};

// active is the record shown; scratch receives the next record before being swapped in; temp
// serves filters, searches and ReadRow without disturbing active. current is the buffer that field
// reads and writes go to. readingRow is true only inside ReadRow.
struct TDataSet::TImpl {
  TBuf active, temp, scratch;
  TBuf* current = &active;
  bool readingRow = false;
};

namespace {

// Points the fields at another buffer in another state, without telling views.
template <class Buf>
struct TScope {
  // RAII switch of the current buffer and the state. The destructor restores both even when an
  // exception leaves the scope, and no observer hears of either change.
  TScope(Buf* buf, TDataSetState s, Buf*& cur, TDataSetState& state)
      : cur_(cur), state_(state), savedBuf_(cur), savedState_(state) {
    cur_ = buf;
    state_ = s;
  }
  ~TScope() {
    cur_ = savedBuf_;
    state_ = savedState_;
  }
  Buf*& cur_;
  TDataSetState& state_;
  Buf* savedBuf_;
  TDataSetState savedState_;
};

}  // namespace

// Declares a local named scope_, so at most one use per block; the switch lasts until that block
// ends.
#define ORB_SCOPE(buf, st) TScope<TBuf> scope_((buf), (st), impl_->current, state_)

TDataSet::TDataSet() : impl_(std::make_unique<TImpl>()) {}

TDataSet::~TDataSet() = default;

// These pointers change whenever TakeScratch swaps active and scratch, and are released by Close.
// Re-fetch them rather than keeping them across a fetch.
uint8_t* TDataSet::ActiveBuffer() { return impl_->active.data.data(); }
uint8_t* TDataSet::CurrentBuffer() { return impl_->current->data.data(); }
uint8_t* TDataSet::TempBuffer() { return impl_->temp.data.data(); }

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) throw EORBException("Cannot perform this operation on a closed dataset", dserr::DataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) throw EORBException("Cannot perform this operation on an open dataset", dserr::DataSetOpen);
}

void TDataSet::CheckNotReadingRow() const {
  if (impl_->readingRow)
    throw EORBException("Cannot move or change records while another row is being read", dserr::ReadingRow);
}

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) throw EORBException("Cannot modify a read-only dataset", dserr::DataSetReadOnly);
}

// Observers hear of a state change only; setting the same state again is silent. Several callers
// assign state_ directly to defer or skip this notification.
void TDataSet::SetState(TDataSetState s) {
  if (state_ == s) return;
  state_ = s;
  NotifyState();
}

// ---- Lifecycle -------------------------------------------------------------

void TDataSet::Open() {
  // Opening an open dataset does nothing. The order matters: the cursor is opened, definitions are
  // read, fields are created or kept, fields are bound to definitions, then buffers are sized.
  if (Active()) return;
  Fire(BeforeOpen);
  InternalOpen();
  try {
    // InternalOpen may return without an open cursor; that is turned into an error here.
    if (!IsCursorOpen()) throw EORBException("Cannot open the dataset", dserr::CannotOpen);
    fieldDefs_.Clear();
    InternalInitFieldDefs();
    // Fields added before Open are kept; default fields are made only when there are none.
    if (fields_.empty()) CreateFields();
    BindFields();
    // All three buffers get the same size, because TakeScratch swaps active with scratch and temp
    // stands in for either.
    const size_t size = RecordBufferSize();
    for (TBuf* b : {&impl_->active, &impl_->temp, &impl_->scratch}) {
      b->data.assign(size, 0);
      b->calc.assign(static_cast<size_t>(calcCount_), TORBVariant());
    }
    impl_->current = &impl_->active;
    modified_ = false;
    // Set directly: observers learn of the open through NotifyActive after the first record is
    // read.
    state_ = dsBrowse;
    InternalFirst();
    // InternalFirst places the cursor before the first record, so gmNext reads it. Success sets
    // only bof_; an empty table sets both bof_ and eof_.
    if (FetchRecord(impl_->scratch, TGetMode::gmNext, true) == TGetResult::grOK) {
      TakeScratch();
      bof_ = true;
    } else {
      hasRecord_ = false;
      bof_ = eof_ = true;
    }
  } catch (...) {
    // On failure the dataset goes back to inactive and default fields are dropped, so the next
    // Open rebuilds them from fresh definitions.
    state_ = dsInactive;
    try {
      InternalClose();
    } catch (...) {
      // The failure that stopped the open is the one to report.
    }
    if (defaultFields_) fields_.clear();
    defaultFields_ = false;
    throw;
  }
  NotifyActive();
  Fire(AfterOpen);
}

// release resets every flag and wipes the three buffers. It runs on both the normal and the
// failing path, so a failed close still leaves the dataset inactive. AfterClose fires only on
// success.
void TDataSet::Close() {
  if (!Active()) return;
  Fire(BeforeClose);
  auto release = [this] {
    state_ = dsInactive;
    modified_ = false;
    hasRecord_ = false;
    bof_ = eof_ = true;
    insertReturn_.clear();
    if (defaultFields_) fields_.clear();
    defaultFields_ = false;
    for (TBuf* b : {&impl_->active, &impl_->temp, &impl_->scratch}) {
      TWipedBytes().swap(b->data);  // released, so wiped
      b->calc.clear();
    }
  };
  try {
    // The store learns from the state whether an insert or an edit is dropped.
    if (state_ == dsEdit || state_ == dsInsert) InternalCancel();
    // Set before InternalClose so that hooks called from it see a closed dataset.
    state_ = dsInactive;
    InternalClose();
  } catch (...) {
    release();
    NotifyActive();
    throw;
  }
  release();
  NotifyActive();
  Fire(AfterClose);
}

// Fields may only be added while the dataset is closed, must have been created for this dataset,
// and need a name unique without regard to case.
TField* TDataSet::AddField(std::unique_ptr<TField> field) {
  CheckInactive();
  if (field->DataSet() != this) throw EORBException("Field belongs to another dataset", dserr::WrongDataSet);
  if (FindField(field->FieldName()))
    throw EORBException::Fmt(dserr::DuplicateField, "Duplicate field name '%s'", field->FieldName());
  fields_.push_back(std::move(field));
  return fields_.back().get();
}

void TDataSet::CreateFields() {
  defaultFields_ = true;  // so that a failure part-way drops what was made
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& d = fieldDefs_[i];
    std::unique_ptr<TField> f = CreateFieldOfType(*this, d.DataType, d.Name, d.Size);
    f->SetRequired(d.Required);
    if (d.ReadOnly) f->SetReadOnly(true);
    fields_.push_back(std::move(f));
  }
}

// Calculated fields get fieldNo 0 and consecutive calcIndex_ values, and calcCount_ sizes every
// buffer's calc vector. Data fields take the 1-based FieldNo of the definition with their name. A
// data field with no matching definition throws, which makes Open fail and clean up.
void TDataSet::BindFields() {
  calcCount_ = 0;
  for (auto& f : fields_) {
    if (f->FieldKind() == TFieldKind::fkCalculated) {
      f->fieldNo_ = 0;
      f->calcIndex_ = calcCount_++;
      continue;
    }
    const TFieldDef* d = fieldDefs_.Find(f->FieldName());
    if (!d) throw EORBException::Fmt(dserr::FieldNotFound, "Field '%s' not found", f->FieldName());
    f->fieldNo_ = d->FieldNo;
    f->calcIndex_ = -1;
  }
}

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) throw EORBException::Fmt(dserr::FieldNotFound, "Field '%s' not found", std::string(name));
  return *f;
}

// Splits on ';', trims blanks and skips empty parts: "A; B;" gives A and B. The loop runs while
// start <= size so that the last part is read. After it, start becomes size + 1 and the loop ends.
// An unknown name throws via FieldByName.
std::vector<TField*> TDataSet::FieldList(std::string_view names) const {
  std::vector<TField*> out;
  size_t start = 0;
  while (start <= names.size()) {
    const size_t end = std::min(names.find(';', start), names.size());
    const std::string_view name = Trim(names.substr(start, end - start));
    if (!name.empty()) out.push_back(&FieldByName(name));
    start = end + 1;
  }
  return out;
}

// ---- Record reading --------------------------------------------------------

void TDataSet::ClearCalcFields(TBuf& buf) {
  for (TORBVariant& v : buf.calc) v = TORBVariant();
}

// Clearing first means any calculated field the handler leaves untouched reads as NULL. The
// handler runs in dsCalcFields with fields aimed at buf, so its writes land in buf.calc (see
// WriteFieldValue).
void TDataSet::CalculateFields(TBuf& buf) {
  ClearCalcFields(buf);
  if (!OnCalcFields) return;
  ORB_SCOPE(&buf, dsCalcFields);
  OnCalcFields(*this);
}

// A handler that throws is passed to InternalHandleException. If that returns, the record is
// judged by accept as the handler left it, which starts as true.
bool TDataSet::AcceptedBy(TBuf& buf) {
  if (!onFilterRecord_) return true;
  ORB_SCOPE(&buf, dsFilter);
  bool accept = true;
  try {
    onFilterRecord_(*this, accept);
  } catch (...) {
    InternalHandleException(std::current_exception());
  }
  return accept;
}

// Works on temp, so the caller must have loaded the record there; calculated fields are computed
// before the filter sees them.
bool TDataSet::RecordAccepted() {
  CalculateFields(impl_->temp);
  return AcceptedBy(impl_->temp);
}

// GetRecord runs with fields aimed at buf, so store hooks see the buffer being filled. A record
// the filter rejects is skipped in the requested direction. A rejected gmCurrent continues as
// gmNext, so the next acceptable record is used. The loop ends at the first accepted record or at
// any non-OK result.
TGetResult TDataSet::FetchRecord(TBuf& buf, TGetMode mode, bool doCheck) {
  for (;;) {
    TGetResult r;
    {
      ORB_SCOPE(&buf, state_);
      r = GetRecord(buf.data.data(), mode, doCheck);
    }
    // grError is an exception only when doCheck is set; otherwise it is returned like BOF/EOF and
    // callers treat it as "no record".
    if (r == TGetResult::grError && doCheck) throw EORBException("Cannot retrieve record", dserr::CannotRetrieve);
    if (r != TGetResult::grOK) return r;
    CalculateFields(buf);
    if (AppliesFilterRecord() || !filtered_ || AcceptedBy(buf)) return r;
    if (mode == TGetMode::gmCurrent) mode = TGetMode::gmNext;
  }
}

// A swap, not a copy: the previous active buffer becomes scratch for the next fetch.
void TDataSet::TakeScratch() {
  std::swap(impl_->active, impl_->scratch);
  hasRecord_ = true;
  bof_ = eof_ = false;
}

// Puts the store's cursor back where the dataset stands, after searches or failed reads may have
// moved it. An appended record (bfEOF flag) returns to the end. An inserted one returns to the
// record shown when Insert began, or to the start if there was none.
void TDataSet::SyncCursor() {
  if (state_ == dsInsert) {
    if (GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfEOF) InternalLast();
    else if (!insertReturn_.empty()) InternalGotoBookmark(insertReturn_);
    else InternalFirst();
  } else if (hasRecord_) {
    InternalSetToRecord(ActiveBuffer());
  } else {
    InternalFirst();
  }
}

// Current first, then the neighbours. After a delete the next record is shown; when the last
// record was deleted, the previous one. When none is left the dataset becomes empty.
void TDataSet::Resync() {
  TGetResult r = FetchRecord(impl_->scratch, TGetMode::gmCurrent, false);
  if (r != TGetResult::grOK) r = FetchRecord(impl_->scratch, TGetMode::gmNext, false);
  if (r != TGetResult::grOK) r = FetchRecord(impl_->scratch, TGetMode::gmPrior, false);
  if (r == TGetResult::grOK) {
    TakeScratch();
  } else {
    hasRecord_ = false;
    bof_ = eof_ = true;
  }
}

// Calculated fields come from the current buffer's calc, and NULL reads as false. An active buffer
// with no record, outside insert, reads every field as NULL without asking the store.
bool TDataSet::ReadFieldValue(const TField& f, TORBVariant& out) {
  CheckActive();
  TBuf& buf = *impl_->current;
  if (f.calcIndex_ >= 0) {
    const TORBVariant& v = buf.calc.at(static_cast<size_t>(f.calcIndex_));
    if (v.IsNull()) return false;
    out = v;
    return true;
  }
  if (&buf == &impl_->active && !hasRecord_ && state_ != dsInsert) return false;
  return GetFieldData(f, out);
}

// The defaults answer false: the store offers no direct text or null test for the field.
bool TDataSet::GetFieldText(const TField&, bool, std::string&, bool&) { return false; }
bool TDataSet::GetFieldIsNull(const TField&, bool&) { return false; }

// Calculated fields are never served here (false); an active buffer with no record, outside
// insert, reports NULL.
bool TDataSet::ReadFieldText(const TField& f, bool wholeBytes, std::string& out, bool& isNull) {
  CheckActive();
  if (f.calcIndex_ >= 0) return false;
  if (impl_->current == &impl_->active && !hasRecord_ && state_ != dsInsert) {
    isNull = true;
    return true;
  }
  return GetFieldText(f, wholeBytes, out, isNull);
}

bool TDataSet::ReadFieldIsNull(const TField& f, bool& isNull) {
  CheckActive();
  if (f.calcIndex_ >= 0) return false;
  if (impl_->current == &impl_->active && !hasRecord_ && state_ != dsInsert) {
    isNull = true;
    return true;
  }
  return GetFieldIsNull(f, isNull);
}

// While fields are being calculated, a calculated field writes into the buffer being calculated.
// Anything else needs edit, insert or set-key state. During ReadRow every write fails with
// NotEditing, read-only or not. Only data fields mark the record modified and trigger
// recalculation; OnChange and views follow every accepted write.
void TDataSet::WriteFieldValue(TField& f, const TORBVariant* v) {
  CheckActive();
  const bool calc = f.calcIndex_ >= 0;
  if (state_ == dsCalcFields && calc) {
    impl_->current->calc.at(static_cast<size_t>(f.calcIndex_)) = v ? *v : TORBVariant();
    return;
  }
  if (f.ReadOnly() && !impl_->readingRow)
    throw EORBException::Fmt(dserr::FieldReadOnly, "Field '%s' cannot be modified", f.DisplayLabel());
  if (impl_->readingRow || (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey))
    throw EORBException("Dataset not in edit or insert mode", dserr::NotEditing);
  if (calc) {
    impl_->active.calc.at(static_cast<size_t>(f.calcIndex_)) = v ? *v : TORBVariant();
  } else {
    SetFieldData(f, v);
    modified_ = true;
    CalculateFields(impl_->active);
  }
  if (f.OnChange) f.OnChange(f);
  NotifyRecord(&f);
}

// ---- Navigation ------------------------------------------------------------

void TDataSet::First() {
  // CheckBrowseMode posts or cancels a pending edit before the move. gmNext after InternalFirst
  // reads the first record, and bof_ is set on it.
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalFirst();
  if (FetchRecord(impl_->scratch, TGetMode::gmNext, true) == TGetResult::grOK) {
    TakeScratch();
    bof_ = true;
  } else {
    hasRecord_ = false;
    bof_ = eof_ = true;
  }
  NotifyChanged();
  Fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalLast();
  // Mirror of First: gmPrior after InternalLast reads the last record, and eof_ is set on it.
  if (FetchRecord(impl_->scratch, TGetMode::gmPrior, true) == TGetResult::grOK) {
    TakeScratch();
    eof_ = true;
  } else {
    hasRecord_ = false;
    bof_ = eof_ = true;
  }
  NotifyChanged();
  Fire(AfterScroll);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  // Nothing moves when already at the end in the requested direction; the result is then 0.
  if (distance == 0 || !hasRecord_ || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  Fire(BeforeScroll);
  // The store's cursor may have been moved by searches, so it is put back on the shown record
  // before stepping.
  SyncCursor();
  const int step = distance > 0 ? 1 : -1;
  const TGetMode mode = distance > 0 ? TGetMode::gmNext : TGetMode::gmPrior;
  int moved = 0;
  bof_ = eof_ = false;
  while (moved != distance) {
    // On the first failed step, the flag for that direction is set and the cursor goes back to the
    // last record reached. For example, MoveBy(3) with one record ahead returns 1 with eof_ set.
    // Views hear the distance actually moved.
    if (FetchRecord(impl_->scratch, mode, true) != TGetResult::grOK) {
      (step > 0 ? eof_ : bof_) = true;
      SyncCursor();
      break;
    }
    TakeScratch();
    moved += step;
  }
  NotifyScrolled(moved);
  Fire(AfterScroll);
  return moved;
}

// A record being inserted counts as content, so a dataset inserting into an empty table is not
// empty.
bool TDataSet::IsEmpty() const { return !Active() || (!hasRecord_ && state_ != dsInsert); }

int TDataSet::RecordCount() { return Active() ? GetRecordCount() : 0; }

// Inside ReadRow the number of the row being read is answered; while inserting or with no record,
// -1.
int TDataSet::RecNo() {
  if (!Active()) return -1;
  if (impl_->readingRow) return GetRecNo();
  if (state_ == dsInsert || !hasRecord_) return -1;
  return GetRecNo();
}

void TDataSet::RecNo(int n) {
  CheckBrowseMode();
  if (n == RecNo()) return;
  Fire(BeforeScroll);
  SetRecNo(n);
  // A failed read leaves the shown record as it was and puts the cursor back; AfterScroll still
  // fires.
  if (FetchRecord(impl_->scratch, TGetMode::gmCurrent, false) == TGetResult::grOK) TakeScratch();
  else SyncCursor();
  NotifyChanged();
  Fire(AfterScroll);
}

// ---- Editing ---------------------------------------------------------------

bool TDataSet::RunWithErrorEvent(const TDataSetErrorEvent& ev, const std::function<void()>& fn) {
  for (;;) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      TDataAction action = TDataAction::daFail;
      if (ev) ev(*this, e, action);
      if (action == TDataAction::daRetry) continue;
      if (action == TDataAction::daAbort) return false;
      throw;
    }
  }
}

void TDataSet::Edit() {
  CheckNotReadingRow();
  // Already editing or inserting: no-op. On an empty dataset Edit becomes Insert.
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  if (!hasRecord_) {
    Insert();
    return;
  }
  CheckCanModify();
  Fire(BeforeEdit);
  SyncCursor();
  if (!RunWithErrorEvent(OnEditError, [this] { InternalEdit(); })) return;
  modified_ = false;
  SetState(dsEdit);
  NotifyRecord(nullptr);
  Fire(AfterEdit);
}

// insertReturn_ keeps the shown record's bookmark so that SyncCursor, and so Cancel, can return to
// it. Append moves the store cursor to the end; Insert keeps it at the shown record.
void TDataSet::StartInsert(bool append) {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert);
  Fire(BeforeScroll);
  insertReturn_.clear();
  if (hasRecord_) GetBookmarkData(ActiveBuffer(), insertReturn_);
  if (append) InternalLast();
  else SyncCursor();
  InternalInsert();
  InternalInitRecord(ActiveBuffer());
  // SyncCursor tells an append from an insert by this flag: bfEOF means return to the end.
  SetBookmarkFlag(ActiveBuffer(), append ? TBookmarkFlag::bfEOF : TBookmarkFlag::bfInserted);
  ClearCalcFields(impl_->active);
  bof_ = eof_ = false;
  state_ = dsInsert;
  // If OnNewRecord or the calculation throws, the insert is cancelled before the exception
  // propagates.
  try {
    if (OnNewRecord) OnNewRecord(*this);
    CalculateFields(impl_->active);
  } catch (...) {
    Cancel();
    throw;
  }
  // Values given by OnNewRecord are defaults, not the user's change.
  modified_ = false;
  NotifyState();
  NotifyChanged();
  Fire(AfterInsert);
  Fire(AfterScroll);
}

void TDataSet::Insert() { StartInsert(false); }
void TDataSet::Append() { StartInsert(true); }

// Only data fields that are required and writable are checked; the first NULL one throws, naming
// its display label.
void TDataSet::CheckRequiredFields() {
  for (const auto& f : fields_)
    if (f->FieldKind() == TFieldKind::fkData && f->Required() && !f->ReadOnly() && f->IsNull())
      throw EORBException::Fmt(dserr::FieldRequired, "Field '%s' must have a value", f->DisplayLabel());
}

// Resync reloads whatever record the store's cursor now stands on, so a posted or deleted record
// is re-read from the store.
void TDataSet::FinishChange(TDataSetState before) {
  modified_ = false;
  state_ = dsBrowse;
  insertReturn_.clear();
  Resync();
  if (before != dsBrowse) NotifyState();
  NotifyChanged();
}

void TDataSet::Post() {
  CheckActive();
  CheckNotReadingRow();
  if (state_ != dsEdit && state_ != dsInsert) return;
  Fire(BeforePost);
  // The required check runs before InternalPost and is not offered to OnPostError. A daAbort from
  // that handler leaves the dataset in edit or insert state.
  CheckRequiredFields();
  if (!RunWithErrorEvent(OnPostError, [this] { InternalPost(); })) return;
  FinishChange(state_);
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  CheckNotReadingRow();
  if (state_ != dsEdit && state_ != dsInsert) return;
  Fire(BeforeCancel);
  // InternalCancel runs while the state still says edit or insert, as the store needs. SyncCursor
  // also still sees dsInsert and returns to the record shown before the insert.
  InternalCancel();
  const TDataSetState before = state_;
  SyncCursor();
  FinishChange(before);
  Fire(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  CheckNotReadingRow();
  // Deleting an unposted insert only cancels it.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (!hasRecord_) throw EORBException("Cannot perform this operation on an empty dataset", dserr::DataSetEmpty);
  CheckCanModify();
  Fire(BeforeDelete);
  Fire(BeforeScroll);
  SyncCursor();
  if (!RunWithErrorEvent(OnDeleteError, [this] { InternalDelete(); })) return;
  // state_ is dsBrowse here, so FinishChange sends no state notification.
  FinishChange(state_);
  Fire(AfterDelete);
  Fire(AfterScroll);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  InternalRefresh();
  TBookmark bm;
  if (hasRecord_) GetBookmarkData(ActiveBuffer(), bm);
  // The shown record is kept when its bookmark is still valid after the refresh; otherwise the
  // dataset starts over at the first record.
  if (!bm.empty() && InternalBookmarkValid(bm)) InternalGotoBookmark(bm);
  else InternalFirst();
  Resync();
  NotifyChanged();
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  CheckNotReadingRow();
  // Navigation therefore posts a modified edit implicitly and cancels an unmodified one. A failing
  // Post propagates and stops the move.
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_) Post();
    else Cancel();
  }
}

// ---- Bookmarks -------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  TBookmark bm;
  // Empty when closed, empty, or inserting, since an unposted record has no stored position.
  if (Active() && hasRecord_ && state_ != dsInsert) GetBookmarkData(ActiveBuffer(), bm);
  return bm;
}

void TDataSet::GotoBookmark(const TBookmark& bm) {
  // An empty bookmark is ignored before CheckBrowseMode, so it does not post a pending edit
  // either.
  if (bm.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalGotoBookmark(bm);
  // When the record cannot be read, the cursor is restored and the shown record kept. BeforeScroll
  // has fired but AfterScroll does not.
  if (FetchRecord(impl_->scratch, TGetMode::gmCurrent, true) != TGetResult::grOK) {
    SyncCursor();
    throw EORBException("Record not found", dserr::RecordNotFound);
  }
  TakeScratch();
  NotifyChanged();
  Fire(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark& bm) { return Active() && !bm.empty() && InternalBookmarkValid(bm); }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort after all others and equal each other: (empty, x) gives 1, (x, empty) -1.
  // Store results are clamped to -1, 0 or 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  const int c = InternalCompareBookmarks(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- Filters and searches --------------------------------------------------

void TDataSet::SetFilter(std::string text) {
  // The same text changes nothing. A new text refilters and moves to the first record only when
  // active and filtered.
  if (text == filter_) return;
  if (Active()) CheckBrowseMode();
  filter_ = std::move(text);
  if (Active() && filtered_) {
    FilterChanged();
    First();
  }
}

// No equality test: when active, setting Filtered always refilters and returns to the first
// record.
void TDataSet::SetFiltered(bool v) {
  if (Active()) CheckBrowseMode();
  filtered_ = v;
  if (Active()) {
    FilterChanged();
    First();
  }
}

void TDataSet::SetFilterOptions(TFilterOptions o) {
  if (o == filterOptions_) return;
  if (Active()) CheckBrowseMode();
  filterOptions_ = o;
  if (Active() && filtered_) {
    FilterChanged();
    First();
  }
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent fn) {
  // Pending edits are settled only when the handler change causes a refilter.
  const bool refilter = Active() && filtered_;
  if (refilter) CheckBrowseMode();
  onFilterRecord_ = std::move(fn);
  if (refilter) {
    FilterChanged();
    First();
  }
}

bool TDataSet::LocateRecord(std::string_view keyFields, const std::vector<TORBVariant>& values, TLocateOptions options,
                            bool syncCursor) {
  // A NULL key matches only a NULL field. A partial key compares text against the key's length in
  // characters: "Sm" with partial set matches "Smith".
  const std::vector<TField*> keys = FieldList(keyFields);
  if (keys.empty() || keys.size() != values.size())
    throw EORBException("Key fields and key values differ in number", dserr::KeyValueCount);
  const bool ci = options & loCaseInsensitive, partial = options & loPartialKey;
  auto matches = [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      TORBVariant v;
      const bool has = ReadFieldValue(*keys[i], v);
      const TORBVariant& key = values[i];
      if (key.IsNull() || !has) {
        if (key.IsNull() != !has) return false;
        continue;
      }
      int prefix = -1;
      if (partial && IsTextStorage(key.DataType()) && IsTextStorage(v.DataType()))
        prefix = static_cast<int>(Utf8Length(key.AsString()));
      if (v.Compare(key, false, prefix, ci) != crEqual) return false;
    }
    return true;
  };
  bool found = false;
  try {
    InternalFirst();
    // Linear scan from the first record through temp, so the shown record is untouched.
    // FetchRecord applies the filter, and a read error ends the scan as "not found". On a match
    // with syncCursor set, the store cursor stays on the match for the caller to read.
    while (!found && FetchRecord(impl_->temp, TGetMode::gmNext, false) == TGetResult::grOK) {
      ORB_SCOPE(&impl_->temp, dsFilter);
      found = matches();
    }
  } catch (...) {
    SyncCursor();
    throw;
  }
  if (!found || !syncCursor) SyncCursor();
  return found;
}

bool TDataSet::Locate(std::string_view keyFields, const std::vector<TORBVariant>& values, TLocateOptions options) {
  CheckBrowseMode();
  Fire(BeforeScroll);
  if (!LocateRecord(keyFields, values, options, true)) return false;
  // The store cursor stands on the match, so gmCurrent loads it as the shown record.
  if (FetchRecord(impl_->scratch, TGetMode::gmCurrent, true) == TGetResult::grOK) TakeScratch();
  NotifyChanged();
  Fire(AfterScroll);
  return true;
}

// Leaves the shown record and the store's position unchanged. Options 0 means an exact,
// case-sensitive match, and an empty result means not found. Results are read from temp with
// fields aimed there.
std::vector<TORBVariant> TDataSet::Lookup(std::string_view keyFields, const std::vector<TORBVariant>& values,
                                          std::string_view resultFields) {
  CheckActive();
  const std::vector<TField*> results = FieldList(resultFields);
  std::vector<TORBVariant> out;
  if (!LocateRecord(keyFields, values, 0, false)) return out;
  ORB_SCOPE(&impl_->temp, dsCalcFields);
  for (TField* f : results) out.push_back(f->Value());
  return out;
}

bool TDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  Fire(BeforeScroll);
  // Searching always applies OnFilterRecord: filtering is switched on for the search and switched
  // back afterwards, on failure too. The filter is re-set each time.
  const bool wasFiltered = filtered_;
  auto restore = [&] {
    if (!wasFiltered) {
      filtered_ = false;
      FilterChanged();
    }
  };
  bool found = false;
  try {
    if (!wasFiltered) {
      filtered_ = true;
      FilterChanged();
    }
    // restart, or an empty dataset, begins at the start or end; otherwise the search continues
    // from the shown record.
    if (restart || !hasRecord_) goForward ? InternalFirst() : InternalLast();
    else SyncCursor();
    found = FetchRecord(impl_->scratch, goForward ? TGetMode::gmNext : TGetMode::gmPrior, true) == TGetResult::grOK;
  } catch (...) {
    restore();
    SyncCursor();
    throw;
  }
  restore();
  if (!found) {
    SyncCursor();
    return false;
  }
  // The store cursor was restored after the search, so it is moved to the found record before it
  // is shown.
  InternalSetToRecord(impl_->scratch.data.data());
  TakeScratch();
  NotifyChanged();
  Fire(AfterScroll);
  return true;
}

// ---- Views -----------------------------------------------------------------

void TDataSet::AddObserver(TDataSetObserver* o) {
  // Registering the same observer twice has no effect.
  if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TDataSet::RemoveObserver(TDataSetObserver* o) { std::erase(observers_, o); }

void TDataSet::DisableControls() {
  // Calls nest; only the outermost one records the state and clears the pending flags.
  if (disableCount_++ == 0) {
    stateAtDisable_ = state_;
    pendingChange_ = pendingActive_ = false;
  }
}

void TDataSet::EnableControls() {
  // An unbalanced call is ignored, and only the outermost call flushes. A copy of the list is
  // iterated so observers may unregister during callbacks. Views hear ActiveChanged, then
  // StateChanged only if the state differs from that at disable, then DataSetChanged.
  if (disableCount_ == 0 || --disableCount_ > 0) return;
  const std::vector<TDataSetObserver*> list = observers_;
  if (pendingActive_)
    for (TDataSetObserver* o : list) o->ActiveChanged(*this);
  if (pendingChange_ || pendingActive_) {
    if (state_ != stateAtDisable_)
      for (TDataSetObserver* o : list) o->StateChanged(*this);
    for (TDataSetObserver* o : list) o->DataSetChanged(*this);
  }
  pendingChange_ = pendingActive_ = false;
}

void TDataSet::NotifyActive() {
  // While controls are disabled, activity changes are only noted; EnableControls reports them.
  if (ControlsDisabled()) {
    pendingActive_ = true;
    return;
  }
  const std::vector<TDataSetObserver*> list = observers_;
  for (TDataSetObserver* o : list) o->ActiveChanged(*this);
}

void TDataSet::NotifyChanged() {
  // Other changes are folded into one pending DataSetChanged, losing their detail.
  if (ControlsDisabled()) {
    pendingChange_ = true;
    return;
  }
  const std::vector<TDataSetObserver*> list = observers_;
  for (TDataSetObserver* o : list) o->DataSetChanged(*this);
}

void TDataSet::NotifyRecord(TField* f) {
  if (ControlsDisabled()) {
    pendingChange_ = true;
    return;
  }
  const std::vector<TDataSetObserver*> list = observers_;
  for (TDataSetObserver* o : list) o->RecordChanged(*this, f);
}

void TDataSet::NotifyScrolled(int distance) {
  if (ControlsDisabled()) {
    pendingChange_ = true;
    return;
  }
  const std::vector<TDataSetObserver*> list = observers_;
  for (TDataSetObserver* o : list) o->DataSetScrolled(*this, distance);
}

void TDataSet::NotifyState() {
  if (ControlsDisabled()) {
    pendingChange_ = true;
    return;
  }
  const std::vector<TDataSetObserver*> list = observers_;
  for (TDataSetObserver* o : list) o->StateChanged(*this);
}

// Reads row recNo into temp and calls fn with fields aimed there, leaving the shown record in
// place. During fn, moves and field writes throw. A store that lands on another row (e.g. past the
// end) answers false without calling fn. The store cursor is put back afterwards in every case.
bool TDataSet::ReadRow(int recNo, const std::function<void(TDataSet&)>& fn) {
  CheckActive();
  CheckNotReadingRow();
  if (recNo < 1) return false;
  struct TFlag {
    bool& f;
    ~TFlag() { f = false; }
  } flag{impl_->readingRow = true};
  bool ok = false;
  try {
    SetRecNo(recNo);
    if (FetchRecord(impl_->temp, TGetMode::gmCurrent, false) == TGetResult::grOK) {
      ORB_SCOPE(&impl_->temp, state_);
      if (GetRecNo() == recNo) {
        ok = true;
        fn(*this);
      }
    }
  } catch (...) {
    SyncCursor();
    throw;
  }
  SyncCursor();
  return ok;
}

// ---- Defaults of the hooks -------------------------------------------------

void TDataSet::InternalHandleException(std::exception_ptr e) {
  // Without an OnException handler the exception is rethrown; with one, it is considered handled.
  if (OnException) OnException(*this, e);
  else std::rethrow_exception(e);
}

// Reading works in any active state; writing needs edit or insert. The stream works on the field's
// in-memory value, not on the store's stream.
std::unique_ptr<TBlobStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  CheckActive();
  if (!IsBlobStorage(field.StorageType()))
    throw EORBException::Fmt(dserr::NotBlobField, "Field '%s' is not a BLOB field", field.FieldName());
  if (mode != TBlobStreamMode::bmRead && state_ != dsEdit && state_ != dsInsert)
    throw EORBException("Dataset not in edit or insert mode", dserr::NotEditing);
  return std::make_unique<TFieldBlobStream>(field, mode);
}

}  // namespace orb
