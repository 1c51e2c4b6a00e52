// The dataset base driven through an in-memory store: lifecycle, navigation,
// editing and resync, bookmarks, filters, searches, calculated fields, views
// and the field classes' conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "TestSupport.h"
#include "orb/ORBDataSet.h"
#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "tables/ORBVariant.h"

using namespace orb;
using orbtest::CodeOf;
using orbtest::MessageOf;

namespace {

// Str, Int and Null build the cell values that rows and test cases are written with; Int stores
// its number with the stInteger subtype.
TORBVariant Str(std::string_view s) {
  TORBVariant v;
  v.SetString(s);
  return v;
}
TORBVariant Int(int64_t x) {
  TORBVariant v;
  v.SetInteger(x, stInteger);
  return v;
}
// A default-constructed variant is null, and GetFieldData answers false for such a cell, so the
// matching field reads as null.
TORBVariant Null() { return TORBVariant(); }

// A vector of rows. Buffers carry the row id and the bookmark flag; their
// values live beside them, keyed by the buffer's address. A filter text
// "Field=value" keeps the rows whose field equals value.
class TMemDataSet : public TDataSet {
 public:
  // One column definition, handed to FieldDefs().Add in InternalInitFieldDefs in vector order;
  // Size and Required default to 0 and false.
  struct Col {
    std::string Name;
    TFieldType Type;
    int32_t Size = 0;
    bool Required = false;
  };
  // Id comes from nextId_ and is never reused, so a bookmark (the Id's 8 bytes) finds its row only
  // while that row exists; Values runs parallel to the columns.
  struct Row {
    int64_t Id;
    std::vector<TORBVariant> Values;
  };

  explicit TMemDataSet(std::vector<Col> cols) : cols_(std::move(cols)) {}
  // Closes here, while this class's overrides are still in effect; once the base destructor runs,
  // virtual calls no longer reach them.
  ~TMemDataSet() override { Close(); }

  // Adds straight to rows, bypassing the dataset, with ids counting up from 1; rows added before
  // Open are what the first record comes from.
  void AddRow(std::vector<TORBVariant> values) { rows.push_back({nextId_++, std::move(values)}); }
  // Reads the stored rows, not a record buffer, so a test sees only what was posted; a null cell
  // prints as "<null>" and a bad index makes at() throw.
  std::string Cell(size_t row, size_t col) const {
    const TORBVariant& v = rows.at(row).Values.at(col);
    return v.IsNull() ? "<null>" : v.AsString();
  }

  // Public so a test can change data behind the dataset's back, as the Refresh test does.
  std::vector<Row> rows;
  bool readOnly = false;
  // When set, InternalPost and InternalDelete throw codes 7 and 8 before touching rows; readOnly
  // feeds GetCanModify.
  bool failPost = false, failDelete = false;
  // Runs the filter callback itself, as a cursor with a filter bitmap does.
  bool storeFilters = false;
  // Records State() at each InternalCancel, so a test can tell which pending state (edit or
  // insert) was dropped.
  std::vector<TDataSetState> cancelled;  // the state at each InternalCancel

 protected:
  // pos_ -1 means before the first row, so the next gmNext lands on the first visible row.
  void InternalOpen() override { open_ = true, pos_ = -1; }
  // Fields are defined in column order, which is why FieldNo() - 1 indexes a buffer's values
  // below.
  void InternalInitFieldDefs() override {
    for (const Col& c : cols_) FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
  }
  // Drops every value keyed by a buffer address, so nothing from this session can be read after
  // reopening.
  void InternalClose() override {
    open_ = false;
    values_.clear();
  }
  bool IsCursorOpen() const override { return open_; }
  // Bytes 0 to 7 hold the row id and byte 8 the bookmark flag; the rest stay unused.
  size_t RecordBufferSize() const override { return 16; }
  // Zeroes the id and flag and gives the buffer one null value per column, so a new record's
  // fields all read as null and its id matches no row (ids start at 1).
  void InternalInitRecord(uint8_t* buf) override {
    std::fill(buf, buf + 16, 0);
    values_[buf].assign(cols_.size(), TORBVariant());
  }
  // First parks before row 0 and Last one past the end, so the following gmNext or gmPrior steps
  // onto an end row.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = Size(); }
  // gmNext and gmPrior step over rows Visible rejects; gmCurrent does not move and reports BOF or
  // EOF when pos_ is off either end or its row is hidden. Example: with filter "Name=Bob" on Ann,
  // Bob, Cy and pos_ -1, gmNext tries index 0 (hidden), then 1, and returns Bob.
  TGetResult GetRecord(uint8_t* buf, TGetMode mode, bool) override {
    switch (mode) {
      case TGetMode::gmNext:
        do ++pos_;
        while (pos_ < Size() && !Visible(pos_));
        // Clamping keeps pos_ within -1..Size(), so a later step the other way starts from the end
        // row.
        if (pos_ >= Size()) return pos_ = Size(), TGetResult::grEOF;
        break;
      case TGetMode::gmPrior:
        do --pos_;
        while (pos_ >= 0 && !Visible(pos_));
        if (pos_ < 0) return pos_ = -1, TGetResult::grBOF;
        break;
      case TGetMode::gmCurrent:
        if (pos_ < 0) return TGetResult::grBOF;
        if (pos_ >= Size() || !Visible(pos_)) return TGetResult::grEOF;
        break;
    }
    // The row's id and the bfCurrent flag go into the buffer and a copy of its values into values_
    // under the buffer's address; edits change only that copy until InternalPost.
    const Row& r = rows[static_cast<size_t>(pos_)];
    std::memcpy(buf, &r.Id, 8);
    buf[8] = static_cast<uint8_t>(TBookmarkFlag::bfCurrent);
    values_[buf] = r.Values;
    return TGetResult::grOK;
  }
  // A bookmark is exactly the 8 id bytes, so GetBookmarkData and SetBookmarkData round-trip them.
  void GetBookmarkData(const uint8_t* buf, TBookmark& out) override { out.assign(buf, buf + 8); }
  void SetBookmarkData(uint8_t* buf, const TBookmark& bm) override { std::memcpy(buf, bm.data(), 8); }
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buf) override { return static_cast<TBookmarkFlag>(buf[8]); }
  void SetBookmarkFlag(uint8_t* buf, TBookmarkFlag f) override { buf[8] = static_cast<uint8_t>(f); }
  void InternalGotoBookmark(const TBookmark& bm) override {
    const int i = IndexOf(bm);
    // An id no longer in rows raises code 1, which the bookmark test expects once Bob is deleted.
    if (i < 0) throw EORBException("No such row", 1);
    pos_ = i;
  }
  void InternalSetToRecord(const uint8_t* buf) override { InternalGotoBookmark(TBookmark(buf, buf + 8)); }
  bool InternalBookmarkValid(const TBookmark& bm) override { return IndexOf(bm) >= 0; }
  // Orders by the rows' present indexes, not by id: Bob at index 1 against Cy at 2 gives -1.
  int InternalCompareBookmarks(const TBookmark& a, const TBookmark& b) override { return IndexOf(a) - IndexOf(b); }
  // Counts only visible rows, so with filter "Name=Bob" the count is 1.
  int GetRecordCount() override {
    int n = 0;
    for (int i = 0; i < Size(); ++i) n += Visible(i);
    return n;
  }
  // RecNo is the 1-based rank among visible rows up to the current buffer's row; it is -1 when
  // that buffer's id is in no row, as on an empty dataset or a fresh insert buffer. Example: Bob
  // at index 1, unfiltered, gives 2.
  int GetRecNo() override {
    const int at = IndexOf(TBookmark(CurrentBuffer(), CurrentBuffer() + 8));
    int n = 0;
    for (int i = 0; i <= at; ++i) n += Visible(i);
    return at < 0 ? -1 : n;
  }
  // Stops with pos_ on the nth visible row; when fewer rows are visible, pos_ ends at Size().
  void SetRecNo(int n) override {
    for (pos_ = 0; pos_ < Size(); ++pos_)
      if (Visible(pos_) && --n == 0) return;
  }
  bool GetCanModify() override { return !readOnly; }
  // Returns false for a null cell so the base treats the field as null; at() throws if the buffer
  // was never given values.
  bool GetFieldData(const TField& f, TORBVariant& out) override {
    const TORBVariant& v = values_.at(CurrentBuffer()).at(static_cast<size_t>(f.FieldNo() - 1));
    if (v.IsNull()) return false;
    out = v;
    return true;
  }
  // A null pointer clears the cell to null; the write goes to the buffer only.
  void SetFieldData(const TField& f, const TORBVariant* v) override {
    values_.at(CurrentBuffer()).at(static_cast<size_t>(f.FieldNo() - 1)) = v ? *v : TORBVariant();
  }
  // Nothing to undo here, since rows change only in InternalPost and InternalDelete.
  void InternalCancel() override { cancelled.push_back(State()); }
  // Editing replaces the values of the row whose id the active buffer carries; inserting adds a
  // row with a new id at pos_, or at the end when the buffer is flagged bfEOF (an append) or pos_
  // is past the end. pos_ stays on the written row, making it current. Example: Insert while on
  // Bob (pos_ 1) gives Ann, Abe, Bob, Cy.
  void InternalPost() override {
    if (failPost) throw EORBException("Disk is full", 7);
    const std::vector<TORBVariant>& vals = values_.at(ActiveBuffer());
    if (State() == dsInsert) {
      if (GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfEOF || pos_ >= Size()) pos_ = Size();
      // pos_ is -1 on an empty store or before the first row, so the insert goes to index 0.
      pos_ = std::max(pos_, 0);
      rows.insert(rows.begin() + pos_, Row{nextId_++, vals});
    } else {
      pos_ = IndexOf(TBookmark(ActiveBuffer(), ActiveBuffer() + 8));
      rows.at(static_cast<size_t>(pos_)).Values = vals;
    }
  }
  // True when this store runs OnFilterRecord itself in Visible, so the base does not call it a
  // second time.
  bool AppliesFilterRecord() const override { return storeFilters; }
  void InternalDelete() override {
    if (failDelete) throw EORBException("Row is locked", 8);
    // After the erase pos_ indexes the row that followed the deleted one, or Size() if it was
    // last.
    pos_ = IndexOf(TBookmark(ActiveBuffer(), ActiveBuffer() + 8));
    rows.erase(rows.begin() + pos_);
  }

 private:
  int Size() const { return static_cast<int>(rows.size()); }
  // Linear search for the id in the bookmark's first 8 bytes; -1 when no row carries it.
  int IndexOf(const TBookmark& bm) const {
    int64_t id;
    std::memcpy(&id, bm.data(), 8);
    for (int i = 0; i < Size(); ++i)
      if (rows[static_cast<size_t>(i)].Id == id) return i;
    return -1;
  }
  // Unfiltered, every row shows. With storeFilters and a callback, the row's id and values are
  // loaded into TempBuffer and RecordAccepted decides; an accepted row must then also pass the
  // "Field=value" text, compared through the current collation, case-blind under
  // foCaseInsensitive. A null cell never matches and an unknown field name hides every row.
  bool Visible(int i) {
    if (!Filtered()) return true;
    if (storeFilters && OnFilterRecord()) {
      std::memcpy(TempBuffer(), &rows[static_cast<size_t>(i)].Id, 8);
      values_[TempBuffer()] = rows[static_cast<size_t>(i)].Values;
      if (!RecordAccepted()) return false;
    }
    // With no filter text, anything the callback let through is shown.
    if (Filter().empty()) return true;
    const size_t eq = Filter().find('=');
    // Without '=', eq is npos, so name takes the whole text and npos + 1 wraps to 0, making want
    // the whole text as well.
    const std::string name = Filter().substr(0, eq), want = Filter().substr(eq + 1);
    for (size_t c = 0; c < cols_.size(); ++c) {
      if (cols_[c].Name != name) continue;
      const TORBVariant& v = rows[static_cast<size_t>(i)].Values[c];
      return !v.IsNull() &&
             TORBCollation::Current().Compare(v.AsString(), want, FilterOptions() & foCaseInsensitive) == 0;
    }
    return false;
  }

  std::vector<Col> cols_;
  // Keyed by buffer address: each buffer the base hands out, and TempBuffer, gets its own vector
  // of column values.
  std::map<const uint8_t*, std::vector<TORBVariant>> values_;
  bool open_ = false;
  // Index into rows, from -1 (before the first) to Size() (past the last).
  int pos_ = -1;
  int64_t nextId_ = 1;
};

// Name (required), Age, Note: three people.
struct PeopleRig {
  // Name is a required 20-character string; Cy's null Age is what the null-matching and filter
  // tests rely on.
  PeopleRig() : ds({{"Name", TFieldType::ftString, 20, true}, {"Age", TFieldType::ftInteger}, {"Note", TFieldType::ftMemo}}) {
    ds.AddRow({Str("Ann"), Int(30), Null()});
    ds.AddRow({Str("Bob"), Int(25), Str("likes tea")});
    ds.AddRow({Str("Cy"), Null(), Null()});
  }
  // Name reads the current record through its field; Names reads the stored rows, so it shows only
  // posted order.
  std::string Name() { return ds.FieldByName("Name").AsString(); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : ds.rows) out.push_back(r.Values[0].AsString());
    return out;
  }
  // Names in dataset order from the first record.
  std::vector<std::string> Walk() {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(Name());
    return out;
  }
  TMemDataSet ds;
};

// Each test gets a fresh rig; DeleteMovesToNextElsePriorElseEmpty builds its own PeopleRig per
// case for the same reason.
struct People : ::testing::Test, PeopleRig {};

using Strings = std::vector<std::string>;

// ---- Lifecycle and fields --------------------------------------------------

TEST_F(People, OpenCreatesFieldsFromDefinitionsAndCloseDropsThem) {
  // Each entry notes whether Active() is already true as the event fires.
  Strings events;
  using P = std::pair<TDataSetNotifyEvent*, const char*>;
  // One lambda per event; each captures its own copy of the event's name.
  for (auto [ev, name] : {P{&ds.BeforeOpen, "BeforeOpen"}, P{&ds.AfterOpen, "AfterOpen"},
                          P{&ds.BeforeClose, "BeforeClose"}, P{&ds.AfterClose, "AfterClose"}})
    *ev = [&events, n = std::string(name)](TDataSet& d) { events.push_back(n + (d.Active() ? "+" : "-")); };
  ds.Open();
  ASSERT_EQ(ds.FieldCount(), 3);
  EXPECT_TRUE(dynamic_cast<TStringField*>(&ds.Fields(0)));
  EXPECT_TRUE(dynamic_cast<TIntegerField*>(&ds.Fields(1)));
  EXPECT_TRUE(dynamic_cast<TMemoField*>(&ds.Fields(2)));
  EXPECT_TRUE(ds.Fields(0).Required());
  // Lookup by name ignores case, and FieldNo is 1-based in definition order.
  EXPECT_EQ(ds.FieldByName("aGE").FieldNo(), 2);
  EXPECT_EQ(&ds.FieldByName("NAME"), ds.FindField("name"));
  EXPECT_EQ(ds.FindField("Nope"), nullptr);
  EXPECT_EQ(MessageOf([&] { ds.FieldByName("Nope"); }), "Field 'Nope' not found - Native error: 31260");
  EXPECT_EQ(Name(), "Ann");
  EXPECT_EQ(ds.State(), dsBrowse);
  // Default fields exist only while open, unlike the persistent fields of the next test.
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 0);
  EXPECT_EQ(ds.State(), dsInactive);
  EXPECT_EQ(events, (Strings{"BeforeOpen-", "AfterOpen+", "BeforeClose+", "AfterClose-"}));
}

// Only added fields exist after Open (2, not the 3 columns); "age" binds to column Age regardless
// of case, a second AGE is refused, adding while open is refused, and the fields outlive Close.
TEST_F(People, PersistentFieldsSurviveCloseAndMustMatchDefinitions) {
  ds.AddField(std::make_unique<TIntegerField>(ds, "age"));
  auto* calc = ds.AddField(std::make_unique<TStringField>(ds, "Label", 40));
  calc->SetFieldKind(TFieldKind::fkCalculated);
  EXPECT_EQ(CodeOf([&] { ds.AddField(std::make_unique<TIntegerField>(ds, "AGE")); }), 31277);
  // The calculated Label is filled from the current record's Age, 30 for Ann.
  ds.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Label").SetAsString("age " + d.FieldByName("Age").AsString());
  };
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.FieldByName("Label").AsString(), "age 30");
  EXPECT_EQ(CodeOf([&] { ds.AddField(std::make_unique<TIntegerField>(ds, "X")); }), 31273);
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 2);

  // A persistent field with no matching definition makes Open fail and leaves the dataset
  // inactive.
  TMemDataSet other({{"A", TFieldType::ftInteger}});
  other.AddField(std::make_unique<TIntegerField>(other, "B"));
  EXPECT_EQ(MessageOf([&] { other.Open(); }), "Field 'B' not found - Native error: 31260");
  EXPECT_FALSE(other.Active());

  TMemDataSet bad({{"A", TFieldType::ftInteger}, {"X", TFieldType::ftUnknown}});
  EXPECT_EQ(MessageOf([&] { bad.Open(); }), "Field 'X' is of an unsupported type - Native error: 31278");
  EXPECT_EQ(bad.FieldCount(), 0);  // no half-made default fields pass for persistent ones
}

// The field exists, but reading it or navigating on a closed dataset raises.
TEST_F(People, FieldAccessOnClosedDatasetRaises) {
  ds.AddField(std::make_unique<TStringField>(ds, "Name"));
  EXPECT_EQ(CodeOf([&] { (void)ds.FieldByName("Name").AsString(); }), 31272);
  EXPECT_EQ(CodeOf([&] { ds.First(); }), 31272);
}

// ---- Navigation ------------------------------------------------------------

TEST_F(People, NavigationSetsBofEofAndCountsMoves) {
  // A freshly opened dataset is on its first record with Bof set.
  ds.Open();
  EXPECT_TRUE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(Walk(), (Strings{"Ann", "Bob", "Cy"}));
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(Name(), "Cy");  // Eof keeps the last record current
  // MoveBy answers how many records it really moved: at Eof on Cy, +1 moves 0; -5 from Cy stops
  // after 2 at Ann and sets Bof.
  EXPECT_EQ(ds.MoveBy(1), 0);
  EXPECT_EQ(ds.MoveBy(-5), -2);
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(Name(), "Ann");
  // Landing on the last record by count does not set Eof; only trying to pass it does, as Last
  // below shows.
  EXPECT_EQ(ds.MoveBy(2), 2);
  EXPECT_EQ(Name(), "Cy");
  EXPECT_FALSE(ds.Eof());
  ds.First();
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  ds.Prior();
  EXPECT_EQ(Name(), "Bob");
  EXPECT_FALSE(ds.Bof() || ds.Eof());
  EXPECT_EQ(ds.RecNo(), 2);
  EXPECT_EQ(ds.RecordCount(), 3);
  ds.RecNo(3);
  EXPECT_EQ(Name(), "Cy");
  ds.RecNo(9);  // no such record: stays
  EXPECT_EQ(Name(), "Cy");
}

// Next, Last and RecNo each give one before/after pair, BeforeScroll still seeing the old record.
TEST_F(People, ScrollEventsSurroundEveryMove) {
  ds.Open();
  Strings log;
  ds.BeforeScroll = [&](TDataSet&) { log.push_back("before " + Name()); };
  ds.AfterScroll = [&](TDataSet&) { log.push_back("after " + Name()); };
  ds.Next();
  ds.Last();
  ds.RecNo(1);
  EXPECT_EQ(log, (Strings{"before Ann", "after Bob", "before Bob", "after Cy", "before Cy", "after Ann"}));
}

// With no rows both Bof and Eof hold, fields read null and RecNo is -1 because no row carries the
// current buffer's id.
TEST(DataSetBase, EmptyDatasetHasNoCurrentRecord) {
  TMemDataSet ds({{"A", TFieldType::ftInteger}});
  ds.Open();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Bof() && ds.Eof());
  EXPECT_EQ(ds.MoveBy(1), 0);
  EXPECT_TRUE(ds.FieldByName("A").IsNull());
  EXPECT_EQ(ds.RecNo(), -1);
  EXPECT_TRUE(ds.GetBookmark().empty());
  EXPECT_EQ(MessageOf([&] { ds.Delete(); }), "Cannot perform this operation on an empty dataset - Native error: 31275");
  ds.Edit();  // an empty dataset edits by inserting
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("A").SetAsInteger(4);
  ds.Post();
  EXPECT_FALSE(ds.IsEmpty());
  EXPECT_EQ(ds.FieldByName("A").AsInteger(), 4);
}

// ---- Editing ---------------------------------------------------------------

TEST_F(People, EditPostWritesAndCancelRestores) {
  // A field write outside edit or insert raises; Cancel restores the buffer from the store, and
  // Cell shows the edit never reached the row.
  ds.Open();
  ds.Next();
  EXPECT_EQ(MessageOf([&] { ds.FieldByName("Age").SetAsInteger(1); }),
            "Dataset not in edit or insert mode - Native error: 31262");
  ds.Edit();
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_FALSE(ds.Modified());
  ds.FieldByName("Age").SetAsInteger(26);
  EXPECT_TRUE(ds.Modified());
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 26);
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 25);
  EXPECT_EQ(ds.Cell(1, 1), "25");
  ds.Edit();
  // The integer field parses the text "27".
  ds.FieldByName("Age").SetAsString("27");
  ds.Post();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.Cell(1, 1), "27");
  EXPECT_EQ(Name(), "Bob");
  // A read-only field refuses writes even in edit; below, a store that cannot modify refuses Edit,
  // Insert and Delete alike.
  ds.FieldByName("Name").SetReadOnly(true);
  ds.Edit();
  EXPECT_EQ(MessageOf([&] { ds.FieldByName("Name").SetAsString("X"); }),
            "Field 'Name' cannot be modified - Native error: 31263");
  ds.Cancel();
  ds.readOnly = true;
  EXPECT_EQ(CodeOf([&] { ds.Edit(); }), 31274);
  EXPECT_EQ(CodeOf([&] { ds.Insert(); }), 31274);
  EXPECT_EQ(CodeOf([&] { ds.Delete(); }), 31274);
}

// Moving while editing settles the edit first: the unmodified edit on Ann is cancelled (one
// InternalCancel), the modified one on Bob is posted before moving to Cy.
TEST_F(People, CheckBrowseModePostsModifiedAndCancelsUnmodified) {
  ds.Open();
  ds.Edit();
  ds.Next();  // unmodified: cancelled
  EXPECT_EQ(ds.cancelled.size(), 1u);
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(40);
  ds.Next();  // modified: posted
  EXPECT_EQ(ds.Cell(1, 1), "40");
  EXPECT_EQ(Name(), "Cy");
  ds.Insert();
  ds.Last();  // an untouched new record is dropped
  EXPECT_EQ(ds.rows.size(), 3u);
}

// During the insert RecNo is -1, as the new buffer's id matches no row; Post puts Abe at the
// insert position, and Append puts Zed at the end even from the first record.
TEST_F(People, InsertAndAppendPlaceTheRecordAndPostMakesItCurrent) {
  ds.Open();
  ds.Next();
  ds.Insert();
  EXPECT_EQ(ds.RecNo(), -1);
  EXPECT_TRUE(ds.FieldByName("Name").IsNull());
  ds.FieldByName("Name").SetAsString("Abe");
  ds.Post();
  EXPECT_EQ(Names(), (Strings{"Ann", "Abe", "Bob", "Cy"}));
  EXPECT_EQ(Name(), "Abe");
  EXPECT_EQ(ds.RecNo(), 2);
  ds.First();
  ds.Append();
  ds.FieldByName("Name").SetAsString("Zed");
  ds.Post();
  EXPECT_EQ(Names(), (Strings{"Ann", "Abe", "Bob", "Cy", "Zed"}));
  EXPECT_EQ(ds.RecNo(), 5);
  ds.RecNo(3);
  ds.Insert();
  ds.FieldByName("Name").SetAsString("Gone");
  ds.Cancel();  // back on the record current before the insert
  EXPECT_EQ(Name(), "Bob");
  EXPECT_EQ(ds.rows.size(), 5u);
}

// Values set in OnNewRecord count as defaults, so Modified stays false; the appended row is index
// 3, hence Cell(3, 1).
TEST_F(People, OnNewRecordGivesDefaultsWithoutMarkingTheRecordModified) {
  ds.Open();
  ds.OnNewRecord = [](TDataSet& d) { d.FieldByName("Age").SetAsInteger(18); };
  ds.Append();
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 18);
  EXPECT_FALSE(ds.Modified());
  ds.FieldByName("Name").SetAsString("Dee");
  ds.Post();
  EXPECT_EQ(ds.Cell(3, 1), "18");
}

// BeforePost runs before the required check; a failed check keeps insert state and names the field
// by its display label; empty text counts as a value.
TEST_F(People, PostRequiresRequiredFields) {
  ds.Open();
  ds.Append();
  ds.FieldByName("Age").SetAsInteger(5);
  bool beforePost = false;
  ds.BeforePost = [&](TDataSet&) { beforePost = true; };
  EXPECT_EQ(MessageOf([&] { ds.Post(); }), "Field 'Name' must have a value - Native error: 31261");
  EXPECT_TRUE(beforePost);
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("Name").SetDisplayLabel("Full name");
  EXPECT_EQ(MessageOf([&] { ds.Post(); }), "Field 'Full name' must have a value - Native error: 31261");
  ds.FieldByName("Name").SetAsString("");  // empty text is a value
  ds.Post();
  EXPECT_EQ(ds.rows.size(), 4u);
}

TEST_F(People, PostErrorHandlerRetriesAbortsOrFails) {
  ds.Open();
  int calls = 0;
  // Call 1 aborts, so Post returns quietly; call 2 leaves the action alone and Post raises the
  // store's code 7; call 3 clears the fault and asks for a retry, which then succeeds.
  ds.OnPostError = [&](TDataSet&, const std::exception& e, TDataAction& a) {
    ++calls;
    EXPECT_NE(std::string(e.what()).find("Disk is full"), std::string::npos);
    if (calls == 1) a = TDataAction::daAbort;
    else if (calls == 3) {
      ds.failPost = false;
      a = TDataAction::daRetry;
    }
  };
  ds.failPost = true;
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(31);
  ds.Post();  // aborted: quietly still editing
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_EQ(CodeOf([&] { ds.Post(); }), 7);  // failed: raised, still editing
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_EQ(ds.Cell(0, 1), "30");
  ds.failPost = true;
  ds.Post();  // retried after the handler cleared the fault
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.Cell(0, 1), "31");
  EXPECT_EQ(calls, 3);

  ds.failDelete = true;
  // An aborted delete returns quietly with the row still there and Ann still current.
  ds.OnDeleteError = [](TDataSet&, const std::exception&, TDataAction& a) { a = TDataAction::daAbort; };
  ds.Delete();
  EXPECT_EQ(ds.rows.size(), 3u);
  EXPECT_EQ(Name(), "Ann");
}

TEST_F(People, DeleteMovesToNextElsePriorElseEmpty) {
  struct Case {
    int recNo;
    int deletes;
    Strings left;
    std::string current;
  };
  // Each case: start record, number of deletes, rows left, expected current name; deleting record
  // 1 three times removes Ann, then Bob, then Cy as each becomes current.
  const Case cases[] = {
      {2, 1, {"Ann", "Cy"}, "Cy"},   // middle: the next one
      {3, 1, {"Ann", "Bob"}, "Bob"},  // last: the prior one
      {1, 3, {}, ""},                 // all: empty
  };
  for (const Case& c : cases) {
    PeopleRig fresh;
    TMemDataSet& d = fresh.ds;
    d.Open();
    d.RecNo(c.recNo);
    int afterDelete = 0;
    d.AfterDelete = [&](TDataSet&) { ++afterDelete; };
    for (int i = 0; i < c.deletes; ++i) d.Delete();
    EXPECT_EQ(fresh.Names(), c.left) << c.recNo;
    EXPECT_EQ(afterDelete, c.deletes);
    EXPECT_EQ(d.IsEmpty(), c.left.empty());
    if (!c.left.empty()) {
      EXPECT_EQ(fresh.Name(), c.current) << c.recNo;
    }
  }
}

// Delete during an insert cancels the new record rather than removing a stored row.
TEST_F(People, DeleteInInsertStateCancelsTheInsert) {
  ds.Open();
  ds.Insert();
  ds.Delete();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.rows.size(), 3u);
  EXPECT_EQ(Name(), "Ann");
}

// Close cancels pending changes rather than posting them: the edited Age stays 30, the appended
// row never lands, and InternalCancel sees dsEdit then dsInsert.
TEST_F(People, CloseCancelsPendingChangesWithoutPosting) {
  ds.Open();
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(99);
  ds.Close();
  EXPECT_EQ(ds.Cell(0, 1), "30");
  ds.Open();
  ds.Append();
  ds.FieldByName("Name").SetAsString("Never");
  ds.Close();
  EXPECT_EQ(ds.rows.size(), 3u);
  EXPECT_EQ(ds.cancelled, (std::vector<TDataSetState>{dsEdit, dsInsert}));
}

// Refresh rereads the current row (Bob's Age 50); once that row is gone it falls back to the first
// record.
TEST_F(People, RefreshKeepsTheCurrentRecordOrFallsBackToTheFirst) {
  ds.Open();
  ds.RecNo(2);
  ds.rows[1].Values[1] = Int(50);  // changed behind the dataset's back
  ds.Refresh();
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 50);
  ds.rows.erase(ds.rows.begin() + 1);
  ds.Refresh();
  EXPECT_EQ(Name(), "Ann");
}

// ---- Bookmarks -------------------------------------------------------------

TEST_F(People, BookmarksReturnCompareAndGoStale) {
  // GotoBookmark with an empty bookmark does nothing and fires no scroll events; in comparisons an
  // empty bookmark sorts after any other and two empties are equal; after Bob is deleted Cy is
  // current and Bob's bookmark is stale.
  ds.Open();
  ds.Next();
  const TBookmark bob = ds.GetBookmark();
  ds.Last();
  const TBookmark cy = ds.GetBookmark();
  ds.GotoBookmark(bob);
  EXPECT_EQ(Name(), "Bob");
  int scrolls = 0;
  ds.BeforeScroll = [&](TDataSet&) { ++scrolls; };
  ds.GotoBookmark({});
  EXPECT_EQ(scrolls, 0);
  EXPECT_EQ(Name(), "Bob");
  EXPECT_LT(ds.CompareBookmarks(bob, cy), 0);
  EXPECT_GT(ds.CompareBookmarks(cy, bob), 0);
  EXPECT_EQ(ds.CompareBookmarks(bob, bob), 0);
  EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
  EXPECT_EQ(ds.CompareBookmarks({}, bob), 1);
  EXPECT_EQ(ds.CompareBookmarks(bob, {}), -1);
  EXPECT_TRUE(ds.BookmarkValid(bob));
  EXPECT_FALSE(ds.BookmarkValid({}));
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(bob));
  EXPECT_EQ(CodeOf([&] { ds.GotoBookmark(bob); }), 1);  // the store refuses
  EXPECT_EQ(Name(), "Cy");
  ds.Insert();
  EXPECT_TRUE(ds.GetBookmark().empty());
}

// ---- Filters ---------------------------------------------------------------

TEST_F(People, FilterTextAndCallbackRestrictTheRecords) {
  // Filter text has no effect until Filtered is set; "bob" misses "Bob" until foCaseInsensitive is
  // given.
  ds.Open();
  ds.Last();
  ds.SetFilter("Name=bob");
  EXPECT_EQ(Name(), "Cy");  // not filtered yet
  ds.SetFiltered(true);
  EXPECT_TRUE(ds.IsEmpty());  // case matters
  ds.SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(Walk(), (Strings{"Bob"}));
  EXPECT_EQ(ds.RecordCount(), 1);
  ds.SetFilter("");
  TDataSetState seen = dsInactive;
  // Setting the callback already runs it in dsFilter, before any walk; it hides Cy, whose Age is
  // null.
  ds.SetOnFilterRecord([&](TDataSet& d, bool& accept) {
    seen = d.State();
    accept = !d.FieldByName("Age").IsNull();
  });
  EXPECT_EQ(seen, dsFilter);
  EXPECT_EQ(Walk(), (Strings{"Ann", "Bob"}));
  ds.Last();
  EXPECT_EQ(Name(), "Bob");
  ds.SetFiltered(false);
  EXPECT_EQ(Walk(), (Strings{"Ann", "Bob", "Cy"}));
}

// Here Visible runs the callback through TempBuffer and the base does not; seen is cleared because
// setting the callback already ran it.
TEST_F(People, StoreThatAppliesTheCallbackGetsItRunOncePerRecord) {
  ds.storeFilters = true;
  ds.Open();
  ds.SetFiltered(true);
  Strings seen;
  ds.SetOnFilterRecord([&](TDataSet& d, bool& accept) {
    EXPECT_EQ(d.State(), dsFilter);
    seen.push_back(d.FieldByName("Name").AsString());
    accept = d.FieldByName("Name").AsString() != "Bob";
  });
  seen.clear();
  EXPECT_EQ(Walk(), (Strings{"Ann", "Cy"}));
  EXPECT_EQ(seen, (Strings{"Ann", "Bob", "Cy"}));  // the base does not run it again
}

// Filtered on, with neither text nor callback, hides nothing.
TEST_F(People, FilteredWithoutTextOrCallbackShowsEverything) {
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(), (Strings{"Ann", "Bob", "Cy"}));
}

// The callback throws for Ann: with no OnException handler the throw escapes SetOnFilterRecord
// with code 3; with one, the handler gets it and Ann is judged by accept as left before the throw
// (false), so she is hidden.
TEST_F(People, FilterCallbackExceptionsGoToTheHandlerOrPropagate) {
  ds.Open();
  ds.SetFiltered(true);
  auto throwing = [](TDataSet& d, bool& accept) {
    accept = d.FieldByName("Name").AsString() != "Ann";
    if (!accept) throw EORBException("bad filter", 3);
  };
  EXPECT_EQ(CodeOf([&] { ds.SetOnFilterRecord(throwing); }), 3);
  int handled = 0;
  ds.OnException = [&](TDataSet&, std::exception_ptr) { ++handled; };
  ds.First();
  EXPECT_EQ(Walk(), (Strings{"Bob", "Cy"}));  // accepted as the callback left it
  EXPECT_GT(handled, 0);
}

// ---- Searches --------------------------------------------------------------

TEST_F(People, LocateMatchesKeysWithOptionsAndLeavesPositionWhenNotFound) {
  ds.Open();
  struct Case {
    std::string keys;
    std::vector<TORBVariant> values;
    TLocateOptions options;
    std::string found;  // empty: not found
  };
  // Keys are a ';' list, a space after ';' allowed; a null value finds the null Age, text "30"
  // matches the integer 30, and loPartialKey matches a prefix. Not found leaves the current
  // record, Bob, in place.
  const Case cases[] = {
      {"Name", {Str("Bob")}, 0, "Bob"},
      {"name", {Str("bob")}, 0, ""},
      {"Name", {Str("bob")}, loCaseInsensitive, "Bob"},
      {"Name", {Str("B")}, 0, ""},
      {"Name", {Str("B")}, loPartialKey, "Bob"},
      {"Name", {Str("c")}, loPartialKey | loCaseInsensitive, "Cy"},
      {"Name;Age", {Str("Bob"), Int(25)}, 0, "Bob"},
      {"Name; Age", {Str("Bob"), Int(26)}, 0, ""},
      {"Age", {Null()}, 0, "Cy"},
      {"Age", {Str("30")}, 0, "Ann"},
  };
  for (const Case& c : cases) {
    ds.RecNo(2);
    EXPECT_EQ(ds.Locate(c.keys, c.values, c.options), !c.found.empty()) << c.keys;
    EXPECT_EQ(Name(), c.found.empty() ? "Bob" : c.found) << c.keys;
    ds.First();
    if (c.found.empty()) {
      EXPECT_FALSE(ds.Locate(c.keys, c.values, c.options));
      EXPECT_EQ(Name(), "Ann");
      // After a failed Locate from Ann the store's cursor is back too, so one step forward gives
      // Bob.
      EXPECT_EQ(ds.MoveBy(1), 1);  // the cursor is back where the dataset is
      EXPECT_EQ(Name(), "Bob");
    }
  }
  // Two key fields with one value raise; an unknown key field raises the not-found code.
  EXPECT_EQ(CodeOf([&] { ds.Locate("Name;Age", {Str("x")}); }), 31280);
  EXPECT_EQ(CodeOf([&] { ds.Locate("Nope", {Str("x")}); }), 31260);
}

// Lookup returns the result fields of the matching record (Cy's null Age as a null variant)
// without moving or disturbing the pending edit; no match gives an empty vector.
TEST_F(People, LookupAnswersValuesWithoutMoving) {
  ds.Open();
  ds.Next();
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(26);
  const std::vector<TORBVariant> got = ds.Lookup("Name", {Str("Cy")}, "Name;Age");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AsString(), "Cy");
  EXPECT_TRUE(got[1].IsNull());
  EXPECT_TRUE(ds.Lookup("Name", {Str("Nobody")}, "Age").empty());
  EXPECT_EQ(ds.State(), dsEdit);  // the pending edit is untouched
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 26);
  ds.Post();
  EXPECT_EQ(ds.Cell(1, 1), "26");
  EXPECT_EQ(ds.Cell(2, 1), "<null>");
}

// Find* skip records the filter callback rejects (Bob) even though Filtered is off; a failing
// FindPrior leaves Ann current, and Filtered stays false afterwards.
TEST_F(People, FindUsesTheFilterWhileNotFiltered) {
  ds.Open();
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("Name").AsString() != "Bob"; });
  EXPECT_TRUE(ds.FindLast());
  EXPECT_EQ(Name(), "Cy");
  EXPECT_TRUE(ds.FindPrior());
  EXPECT_EQ(Name(), "Ann");
  EXPECT_FALSE(ds.FindPrior());
  EXPECT_EQ(Name(), "Ann");
  EXPECT_TRUE(ds.FindNext());
  EXPECT_EQ(Name(), "Cy");
  EXPECT_FALSE(ds.FindNext());
  EXPECT_TRUE(ds.FindFirst());
  EXPECT_EQ(Name(), "Ann");
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(Walk(), (Strings{"Ann", "Bob", "Cy"}));
}

// ---- Calculated fields -----------------------------------------------------

TEST_F(People, CalculatedFieldsFollowEditsAndAreOnlySetWhileCalculating) {
  ds.AddField(std::make_unique<TStringField>(ds, "Name"));
  ds.AddField(std::make_unique<TIntegerField>(ds, "Age"));
  ds.AddField(std::make_unique<TIntegerField>(ds, "NextAge"))->SetFieldKind(TFieldKind::fkCalculated);
  TDataSetState seen = dsInactive;
  ds.OnCalcFields = [&](TDataSet& d) {
    seen = d.State();
    if (!d.FieldByName("Age").IsNull()) d.FieldByName("NextAge").SetAsInteger(d.FieldByName("Age").AsInteger() + 1);
  };
  ds.Open();
  EXPECT_EQ(seen, dsCalcFields);
  EXPECT_EQ(ds.FieldByName("NextAge").AsInteger(), 31);
  ds.Last();
  EXPECT_TRUE(ds.FieldByName("NextAge").IsNull());
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(9);
  EXPECT_EQ(ds.FieldByName("NextAge").AsInteger(), 10);
  ds.Cancel();
  EXPECT_TRUE(ds.FieldByName("NextAge").IsNull());
  EXPECT_EQ(CodeOf([&] { ds.FieldByName("NextAge").SetAsInteger(1); }), 31262);
  EXPECT_EQ(ds.Lookup("Name", {Str("Bob")}, "NextAge").at(0).AsLargeInt(), 26);
}

// ---- Views -----------------------------------------------------------------

struct Recorder : TDataSetObserver {
  Strings log;
  void ActiveChanged(TDataSet& d) override { log.push_back(d.Active() ? "active" : "inactive"); }
  void DataSetChanged(TDataSet&) override { log.push_back("changed"); }
  void RecordChanged(TDataSet&, TField* f) override { log.push_back("record " + (f ? f->FieldName() : "*")); }
  void DataSetScrolled(TDataSet&, int n) override { log.push_back("scrolled " + std::to_string(n)); }
  void StateChanged(TDataSet& d) override { log.push_back("state " + std::to_string(d.State())); }
};

// The second AddObserver is ignored, so each notice appears once; Edit gives a state change and a
// whole-record change, the field write names Age, Post gives a state change and "changed", First
// gives "changed", and Next after removal nothing.
TEST_F(People, ObserversHearEachChange) {
  Recorder r;
  ds.AddObserver(&r);
  ds.AddObserver(&r);  // once only
  ds.Open();
  ds.MoveBy(2);
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(3);
  ds.Post();
  ds.First();
  ds.RemoveObserver(&r);
  ds.Next();
  EXPECT_EQ(r.log, (Strings{"active", "scrolled 2", "state 2", "record *", "record Age", "state 1", "changed",
                            "changed"}));
}

// Disables nest: the inner Enable sends nothing; the outermost sends one state change (the state
// differs from when controls were disabled) and one "changed" in place of the separate moves and
// edits.
TEST_F(People, DisabledControlsHoldNotificationsUntilTheOutermostEnable) {
  Recorder r;
  ds.Open();
  ds.AddObserver(&r);
  ds.DisableControls();
  ds.DisableControls();
  EXPECT_TRUE(ds.ControlsDisabled());
  ds.Next();
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(3);
  ds.EnableControls();
  EXPECT_TRUE(r.log.empty());
  EXPECT_TRUE(ds.ControlsDisabled());
  ds.EnableControls();
  EXPECT_FALSE(ds.ControlsDisabled());
  EXPECT_EQ(r.log, (Strings{"state 2", "changed"}));

  // The state at Enable matches the one at Disable, so only "changed" is sent.
  r.log.clear();
  ds.DisableControls();
  ds.Post();
  ds.Edit();  // back in the state controls were disabled in
  ds.EnableControls();
  EXPECT_EQ(r.log, (Strings{"changed"}));

  r.log.clear();
  ds.Cancel();
  r.log.clear();
  ds.DisableControls();
  ds.EnableControls();
  EXPECT_TRUE(r.log.empty());  // nothing happened, nothing sent
  // A Close and Open while disabled come out as "active" then "changed".
  ds.DisableControls();
  ds.Close();
  ds.Open();
  ds.EnableControls();
  EXPECT_EQ(r.log, (Strings{"active", "changed"}));
  ds.EnableControls();  // unbalanced: ignored
  ds.RemoveObserver(&r);
}

// ReadRow hands the callback record 3 (RecNo 3) with writes, navigation, edit, post, delete and
// nested ReadRow refused; it fires no scroll or observer events, returns false for 0 or past the
// end without calling back, and leaves dataset and store on Ann.
TEST_F(People, ReadRowReadsAnotherRecordWithoutMovingOrNotifying) {
  ds.Open();
  Recorder r;
  ds.AddObserver(&r);
  int scrolls = 0;
  ds.BeforeScroll = ds.AfterScroll = [&](TDataSet&) { ++scrolls; };
  std::string seen;
  int seenRecNo = 0;
  EXPECT_TRUE(ds.ReadRow(3, [&](TDataSet& d) {
    seen = d.FieldByName("Name").AsString();
    seenRecNo = d.RecNo();
    EXPECT_EQ(CodeOf([&] { d.FieldByName("Age").SetAsInteger(1); }), 31262);
    // Member pointers to four TDataSet methods that take no arguments, called through the dataset
    // inside the callback.
    for (auto op : {&TDataSet::First, &TDataSet::Edit, &TDataSet::Delete, &TDataSet::Post})
      EXPECT_EQ(CodeOf([&] { (d.*op)(); }), 31285);
    EXPECT_EQ(CodeOf([&] { d.ReadRow(1, [](TDataSet&) {}); }), 31285);
  }));
  EXPECT_EQ(seen, "Cy");
  EXPECT_EQ(seenRecNo, 3);
  EXPECT_EQ(Name(), "Ann");
  EXPECT_EQ(ds.RecNo(), 1);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(scrolls, 0);
  EXPECT_FALSE(ds.ReadRow(4, [](TDataSet&) { ADD_FAILURE(); }));
  EXPECT_FALSE(ds.ReadRow(0, [](TDataSet&) { ADD_FAILURE(); }));
  EXPECT_EQ(ds.MoveBy(1), 1);  // the store's position was restored
  EXPECT_EQ(Name(), "Bob");

  // While editing, the pending change stays and is posted to its own record.
  ds.Edit();
  ds.FieldByName("Age").SetAsInteger(70);
  r.log.clear();
  EXPECT_TRUE(ds.ReadRow(1, [&](TDataSet& d) { seen = d.FieldByName("Age").AsString(); }));
  EXPECT_EQ(seen, "30");
  EXPECT_EQ(ds.FieldByName("Age").AsInteger(), 70);
  ds.Post();
  EXPECT_EQ(ds.Cell(1, 1), "70");
  EXPECT_EQ(ds.Cell(0, 1), "30");

  // While inserting, the new record still lands where it was started.
  ds.Insert();
  ds.FieldByName("Name").SetAsString("New");
  EXPECT_TRUE(ds.ReadRow(3, [&](TDataSet& d) { seen = d.FieldByName("Name").AsString(); }));
  EXPECT_EQ(seen, "Cy");
  ds.Post();
  EXPECT_EQ(Names(), (Strings{"Ann", "New", "Bob", "Cy"}));
  ds.RemoveObserver(&r);
}

// ---- Field classes ---------------------------------------------------------

// One record with a column per field kind, in insert state.
struct AllKinds : ::testing::Test {
  // S and W hold 3 characters, B two decimals; the dataset is opened and appended so every field
  // is writable.
  AllKinds()
      : ds({{"S", TFieldType::ftString, 3},
            {"W", TFieldType::ftWideString, 3},
            {"SI", TFieldType::ftSmallint},
            {"I", TFieldType::ftInteger},
            {"WO", TFieldType::ftWord},
            {"L", TFieldType::ftLargeint},
            {"F", TFieldType::ftFloat},
            {"C", TFieldType::ftCurrency},
            {"B", TFieldType::ftBCD, 2},
            {"BO", TFieldType::ftBoolean},
            {"D", TFieldType::ftDate},
            {"T", TFieldType::ftTime},
            {"DT", TFieldType::ftDateTime},
            {"M", TFieldType::ftMemo},
            {"BL", TFieldType::ftBlob},
            {"G", TFieldType::ftGuid},
            {"A", TFieldType::ftAutoInc}}) {
    // These formats are installed process-wide for the test and removed by the destructor.
    formats_.DatePattern = "yyyymmdd";
    TORBDateFormats::SetCurrent(&formats_);
    ds.Open();
    ds.Append();
  }
  // The destructor body runs before formats_ is destroyed, so it is unregistered while still
  // alive.
  ~AllKinds() override { TORBDateFormats::SetCurrent(nullptr); }
  TField& F(const char* name) { return ds.FieldByName(name); }
  TORBDateFormats formats_;  // year-month-day dates, 24-hour times
  TMemDataSet ds;
};

TEST_F(AllKinds, TextIsConvertedOrRefusedByEachKind) {
  struct Case {
    const char* field;
    const char* text;
    const char* stored;  // AsString afterwards, or the error message
  };
  // Each case: field, text written, then the AsString result or the expected error message; a null
  // stored marks the memo case, filled with 3000 characters below.
  const Case cases[] = {
      {"S", "abcdef", "abc"},
      {"S", "a\xC3\xA9\xE2\x82\xAC" "x", "a\xC3\xA9\xE2\x82\xAC"},  // three characters, five bytes
      {"W", "ab\xF0\x9F\x98\x80", "ab"},                             // the pair does not fit
      {"W", "\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9"},
      {"SI", "-32768", "-32768"},
      {"SI", "32768", "32768 is not a valid value for field 'SI'. The allowed range is -32768 to 32767 - Native error: 31271"},
      {"WO", "-1", "-1 is not a valid value for field 'WO'. The allowed range is 0 to 65535 - Native error: 31271"},
      {"I", "12x", "'12x' is not a valid integer value - Native error: 31264"},
      {"I", " 1", "' 1' is not a valid integer value - Native error: 31264"},
      {"L", "9223372036854775807", "9223372036854775807"},
      {"F", "1.5e3", "1500"},
      {"F", "1,5", "'1,5' is not a valid floating point value - Native error: 31265"},
      {"C", "2.5", "2.5000"},
      {"B", "1.005", "1.00"},
      {"B", "2.456", "2.46"},
      {"BO", "true", "True"},
      {"BO", "0", "False"},
      {"BO", "yes", "'yes' is not a valid boolean value - Native error: 31269"},
      {"D", "2024-02-29", "2024-02-29"},
      {"D", "2023-02-29", "'2023-02-29' is not a valid date - Native error: 31266"},
      {"T", "23:59:58", "23:59:58"},
      {"T", "25:00:00", "'25:00:00' is not a valid time - Native error: 31267"},
      {"DT", "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {"DT", "soon", "'soon' is not a valid date and time - Native error: 31268"},
      {"M", "", nullptr},  // a long text, kept whole
      {"G", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"G", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"G", "{6F9619FF-8B86-D011-B42D-00C04FC964FG}",
       "'{6F9619FF-8B86-D011-B42D-00C04FC964FG}' is not a valid GUID value - Native error: 31270"},
  };
  for (const Case& c : cases) {
    // The 3000-character text is far longer than the sized fields, showing the memo does not cut
    // it.
    const std::string text = c.stored ? c.text : std::string(3000, 'm');
    const std::string expected = c.stored ? c.stored : text;
    // MessageOf gives an empty string when the write raised nothing, so the field's text is
    // compared instead.
    const std::string error = MessageOf([&] { F(c.field).SetAsString(text); });
    EXPECT_EQ(error.empty() ? F(c.field).AsString() : error, expected) << c.field << " " << text;
  }
}

// S stores 42 as text and parses it back, but not "abc"; SetAsFloat rounds 2.6 to 3; 2 to the 40th
// does not fit AsInteger; a date field drops the time of day (36526.75 to 36526.0); a date variant
// can go into a date-time field but not an integer one.
TEST_F(AllKinds, TypedGettersAndSettersConvert) {
  F("S").SetAsInteger(42);
  EXPECT_EQ(F("S").AsInteger(), 42);
  F("S").SetAsString("abc");
  EXPECT_EQ(MessageOf([&] { (void)F("S").AsInteger(); }), "'abc' is not a valid integer value - Native error: 31264");
  EXPECT_EQ(CodeOf([&] { (void)F("S").AsFloat(); }), 31265);
  EXPECT_EQ(CodeOf([&] { (void)F("S").AsBoolean(); }), 31269);
  EXPECT_EQ(CodeOf([&] { (void)F("S").AsDateTime(); }), 31268);
  F("I").SetAsFloat(2.6);
  EXPECT_EQ(F("I").AsInteger(), 3);
  EXPECT_DOUBLE_EQ(F("I").AsFloat(), 3.0);
  F("L").SetAsLargeInt(int64_t{1} << 40);
  EXPECT_EQ(CodeOf([&] { (void)F("L").AsInteger(); }), 31271);
  F("F").SetAsCurrency(1.25);
  EXPECT_EQ(F("F").AsString(), "1.25");
  F("BO").SetAsInteger(5);
  EXPECT_TRUE(F("BO").AsBoolean());
  F("D").SetAsDateTime(36526.75);  // 2000-01-01 18:00
  EXPECT_EQ(F("D").AsString(), "2000-01-01");
  EXPECT_DOUBLE_EQ(F("D").AsDateTime(), 36526.0);
  F("T").SetAsDateTime(0.5);
  EXPECT_EQ(F("T").AsString(), "12:00:00");
  F("DT").SetAsDateTime(36526.5);
  EXPECT_EQ(F("DT").AsString(), "2000-01-01 12:00:00");
  EXPECT_EQ(CodeOf([&] { (void)F("DT").AsBoolean(); }), 31282);
  F("DT").SetAsVariant(F("D").Value());
  EXPECT_DOUBLE_EQ(F("DT").AsDateTime(), 36526.0);
  EXPECT_EQ(CodeOf([&] { F("I").SetAsVariant(F("D").Value()); }), 31282);
}

// Every field of the new record starts null and reads as "", 0 or false; Assign copies with
// conversion, a null included; the AutoInc field is read-only; OnChange sees the value just set.
TEST_F(AllKinds, NullsClearAndAssign) {
  for (const char* name : {"S", "I", "F", "BO", "D", "M", "BL"}) {
    EXPECT_TRUE(F(name).IsNull()) << name;
    EXPECT_TRUE(F(name).Value().IsNull()) << name;
  }
  EXPECT_EQ(F("S").AsString(), "");
  EXPECT_EQ(F("I").AsInteger(), 0);
  EXPECT_FALSE(F("BO").AsBoolean());
  F("I").SetAsInteger(7);
  F("S").Assign(F("I"));
  EXPECT_EQ(F("S").AsString(), "7");
  F("I").Clear();
  EXPECT_TRUE(F("I").IsNull());
  F("S").Assign(F("I"));
  EXPECT_TRUE(F("S").IsNull());
  EXPECT_TRUE(F("A").ReadOnly());
  EXPECT_EQ(CodeOf([&] { F("A").SetAsInteger(1); }), 31263);
  int changes = 0;
  F("I").OnChange = [&](TField& f) { changes += f.AsInteger(); };
  F("I").SetAsInteger(5);
  EXPECT_EQ(changes, 5);
}

TEST_F(AllKinds, BlobAndMemoKeepTheirBytesAndStreamsWriteThrough) {
  // The zero bytes show blob data is kept by length, not as C text.
  const std::vector<uint8_t> bytes{0, 1, 255, 0, 7};
  auto& blob = dynamic_cast<TBlobField&>(F("BL"));
  blob.SetAsBytes(bytes);
  EXPECT_EQ(blob.AsBytes(), bytes);
  EXPECT_EQ(blob.AsString().size(), 5u);
  F("M").SetAsString("line1\nline2");
  {
    // The read-write stream sees all 11 bytes; writing "!" at offset 5 overwrites the newline.
    auto s = ds.CreateBlobStreamFor(F("M"), TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(s->Size(), 11u);
    s->Seek(5);
    s->Write("!", 1);
  }
  EXPECT_EQ(F("M").AsString(), "line1!line2");
  {
    // Opening for write empties the blob at once, before anything is written.
    auto s = ds.CreateBlobStreamFor(F("BL"), TBlobStreamMode::bmWrite);  // truncates
    EXPECT_TRUE(F("BL").IsNull());
    s->Write("xyz", 3);
  }
  ds.Post();
  EXPECT_EQ(F("BL").AsString(), "xyz");
  // After Post the dataset is in browse, so reading still works but writing through a stream or
  // opening one for write raises; a non-blob field is refused a stream.
  auto r = ds.CreateBlobStreamFor(F("M"), TBlobStreamMode::bmRead);
  // Zero-filled so the 11 bytes read form a terminated string for EXPECT_STREQ.
  char buf[32] = {};
  EXPECT_EQ(r->Read(buf, sizeof buf), 11u);
  EXPECT_STREQ(buf, "line1!line2");
  EXPECT_EQ(CodeOf([&] { r->Write("x", 1); }), 31262);
  EXPECT_EQ(CodeOf([&] { ds.CreateBlobStreamFor(F("M"), TBlobStreamMode::bmWrite); }), 31262);
  EXPECT_EQ(CodeOf([&] { ds.CreateBlobStreamFor(F("I"), TBlobStreamMode::bmRead); }), 31284);
}

}  // namespace
