// Cursors and engine sessions: navigation over disk, memory and temporary
// tables (orders, ranges, filters, record numbers), bookmarks, memos, the
// change operations' result codes between sessions and processes, and
// several threads working on one database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "../tables/PeopleSchema.h"
#include "TestSupport.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "storage/ORBCheck.h"
#include "storage/ORBTableLocks.h"
#include "tables/ORBDatabaseData.h"

using namespace orb;
using namespace orbtest::people;
using orbtest::TempDir;

namespace {

enum class Store { Disk, Memory, Temporary };

// A session and one cursor on a People-shaped table, with a record buffer.
struct Rig {
  // Every session property is set before SetConnected(true), and the cursor is then built on that
  // connected session. A Rig therefore starts connected, with its table neither created nor open.
  Rig(Store store, const std::string& file, const std::string& table, bool multiUser = false,
      const std::string& sessionName = "") {
    s.DatabaseName = store == Store::Disk ? "DB" : store == Store::Memory ? "MEMORY" : "TEMP";
    s.FileName = file;
    s.MultiUser = multiUser;
    s.SessionName = sessionName;
    s.Password = {"pw", 0};
    s.SetConnected(true);
    c = std::make_unique<TORBLocalCursor>(s, table);
  }
  // Creates the table from the People schema. It must run before Open on a table that does not
  // exist yet. The tests rely on its ByID and ByNameID indexes and on Name refusing a null.
  void Create() {
    const Schema p = People();
    c->CreateTable(p.Fields, p.Indexes, p.Constraints);
  }
  // The buffer is sized only after OpenTable, from RecordBufferSize. The cursor keeps the raw
  // pointer, so buf must not be resized or reassigned while the cursor is in use.
  void Open() {
    c->OpenTable();
    buf.assign(static_cast<size_t>(c->RecordBufferSize()), 0);
    c->RecordBuffer = buf.data();
  }
  // A failed Post is reported through LastErrorCode, not thrown. The ASSERT stops only this
  // helper, not the calling test. The memo is written only when it is non-empty.
  void Insert(int id, const std::string& name, const std::string& memo = "") {
    c->InitRecordBuffer(buf.data(), true);
    Set(id, name);
    if (!memo.empty()) c->SetBlobValue(fMemo, std::vector<uint8_t>(memo.begin(), memo.end()));
    c->Post(true);
    ASSERT_EQ(c->LastErrorCode, 0) << c->LastErrorText;
  }
  // An empty name is stored as a null string, not as an empty one. The required-field test posts a
  // null this way.
  void Set(int id, const std::string& name) {
    TORBVariant v;
    v.SetInteger(id, stInteger);
    c->SetFieldValue(fID, false, v);
    TORBVariant n;
    if (name.empty()) n.SetNull(stString);
    else n.SetString(name);
    c->SetFieldValue(fName, false, n);
  }
  // AsLargeInt is narrowed to int, which covers every ID these tests use.
  int ID() const { return static_cast<int>(c->GetFieldValue(fID, false).AsLargeInt()); }
  std::string Name() const { return c->GetFieldValue(fName, false).AsString(); }
  // Reads the record with this ID into the buffer.
  void Go(int id) {
    TORBVariant v;
    v.SetInteger(id, stInteger);
    // The assertion fails inside this helper when no record has the ID. Callers then carry on with
    // whatever record was loaded before.
    ASSERT_TRUE(c->Locate("ID", {v}, false, false)) << id;
  }
  // First and Last leave the cursor outside the records: the first GetRecord(nmNext) after First
  // yields the first record. In the navigation test that is 9, the first ID inserted. The walk
  // stops at the first result other than grFound.
  std::vector<int> Walk(bool forward) {
    std::vector<int> ids;
    forward ? c->First() : c->Last();
    while (c->GetRecord(forward ? nmNext : nmPrior) == grFound) ids.push_back(ID());
    return ids;
  }
  // A key buffer over the active index (record layout plus six bytes).
  std::vector<uint8_t> Key(const std::vector<std::pair<int, TORBVariant>>& values) {
    // InitRecordBuffer reuses the rig's record buffer, so building a key overwrites the loaded
    // record. Only the first DataSize bytes are copied; the remaining bytes of the key stay zero.
    std::vector<uint8_t> key(static_cast<size_t>(c->KeyBufferSize()), 0);
    c->InitRecordBuffer(buf.data(), false);
    for (const auto& [field, v] : values) c->SetFieldValue(field, false, v);
    std::copy(buf.begin(), buf.begin() + c->DataSize(), key.begin());
    return key;
  }

  // Members are destroyed in reverse order, so the cursor c is released before the session s it
  // was built on.
  TORBLocalSession s;
  std::unique_ptr<TORBLocalCursor> c;
  std::vector<uint8_t> buf;
};

TORBVariant Int(int v) {
  TORBVariant x;
  x.SetInteger(v, stInteger);
  return x;
}
TORBVariant Str(const std::string& v) {
  TORBVariant x;
  x.SetString(v);
  return x;
}

// IDs share names in steps of seven, so 3, 10 and 17 are all "n3". This produces the ties that
// ByNameID breaks by ID.
std::string NameOf(int id) { return "n" + std::to_string(id % 7); }

class CursorStores : public ::testing::TestWithParam<Store> {
 protected:
  // Only a Disk store needs a database file created first, by a separate session. Memory and
  // Temporary stores just receive the file name.
  void SetUp() override {
    file = dir.file("c.orb");
    if (GetParam() == Store::Disk) {
      TORBLocalSession maker;
      maker.FileName = file;
      maker.Password = {"pw", 0};
      maker.CreateDatabase();
    }
    // The counter lives for the whole process, so every test gets a new table name: People1,
    // People2 and so on.
    static int serial = 0;
    table = "People" + std::to_string(++serial);
    rig = std::make_unique<Rig>(GetParam(), file, table);
    rig->Create();
    rig->Open();
  }
  void TearDown() override {
    // Only Memory tables are closed and deleted here. Resetting the rig then destroys the cursor
    // before its session.
    if (GetParam() == Store::Memory && rig->c->IsOpen()) {
      rig->c->CloseTable();
      rig->c->DeleteTable();
    }
    rig.reset();
  }
  TempDir dir;
  std::string file, table;
  std::unique_ptr<Rig> rig;
};

TEST_P(CursorStores, NavigationOrdersRangesFiltersAndRecordNumbers) {
  Rig& r = *rig;
  // Empty: both ends at once, no record numbers.
  EXPECT_EQ(r.c->GetRecordCount(), 0);
  EXPECT_EQ(r.Walk(true), std::vector<int>{});
  r.c->First();
  EXPECT_EQ(r.c->GetRecord(nmNext), grEOF);
  r.c->Last();
  EXPECT_EQ(r.c->GetRecord(nmPrior), grBOF);
  EXPECT_EQ(r.c->GetRecNo(), -1);

  std::map<int, std::string> model;
  // The IDs 1 to 20 are inserted shuffled, so physical order differs from ID order.
  for (int id : {9, 3, 14, 1, 20, 7, 12, 5, 18, 2, 16, 10, 4, 11, 19, 6, 15, 8, 17, 13}) {
    r.Insert(id, NameOf(id));
    model[id] = NameOf(id);
  }
  std::vector<int> insertion = r.Walk(true);  // physical order: as inserted
  ASSERT_EQ(insertion.size(), 20u);
  EXPECT_EQ(insertion.front(), 9);
  EXPECT_EQ(insertion.back(), 13);

  // Expected orders from the model: by ID, and by Name ascending then ID descending.
  const auto ids = [&](const std::function<bool(int)>& keep, bool byName) {
    std::vector<int> out;
    for (const auto& [id, name] : model)
      if (keep(id)) out.push_back(id);
    if (byName)
      std::stable_sort(out.begin(), out.end(), [&](int a, int b) {
        return model[a] != model[b] ? model[a] < model[b] : a > b;
      });
    return out;
  };
  const auto all = [](int) { return true; };
  // StartFields and EndFields go straight to SetRange. Only the partial-key case passes 1, with
  // just Name set in the key.
  struct Case {
    const char* What;
    std::string Index;
    bool HasStart, HasEnd, StartExcl, EndExcl;
    TORBVariant Start, End;
    int StartFields, EndFields;
    std::string Filter;
    std::vector<int> Expected;
  };
  // A default variant fills the unused bound. Its key is still built, but SetRange receives
  // nullptr for that bound instead.
  const TORBVariant none;
  // Worked cases: the exclusive range (5, 6) holds no integer, so it yields nothing. "filter and
  // range" intersects [5, 15] with ID > 10, giving 11 to 15. The partial-key case keeps IDs whose
  // remainder by 7 is 2 to 4, such as 2, 9, 16, 3, 10, 17.
  const std::vector<Case> cases = {
      {"physical order", "", false, false, false, false, none, none, 0, 0, "", insertion},
      {"unique index", "ByID", false, false, false, false, none, none, 0, 0, "", ids(all, false)},
      {"descending composite", "ByNameID", false, false, false, false, none, none, 0, 0, "", ids(all, true)},
      {"[5, 9]", "ByID", true, true, false, false, Int(5), Int(9), 0, 0, "", {5, 6, 7, 8, 9}},
      {"(5, 9]", "ByID", true, true, true, false, Int(5), Int(9), 0, 0, "", {6, 7, 8, 9}},
      {"[5, 9)", "ByID", true, true, false, true, Int(5), Int(9), 0, 0, "", {5, 6, 7, 8}},
      {"(5, 9)", "ByID", true, true, true, true, Int(5), Int(9), 0, 0, "", {6, 7, 8}},
      {"from 18", "ByID", true, false, false, false, Int(18), none, 0, 0, "", {18, 19, 20}},
      {"up to 3", "ByID", false, true, false, false, none, Int(3), 0, 0, "", {1, 2, 3}},
      {"empty range", "ByID", true, true, true, true, Int(5), Int(6), 0, 0, "", {}},
      {"partial key n2..n4", "ByNameID", true, true, false, false, Str("n2"), Str("n4"), 1, 1, "",
       ids([](int id) { return id % 7 >= 2 && id % 7 <= 4; }, true)},
      {"filter and range", "ByID", true, true, false, false, Int(5), Int(15), 0, 0, "[ID] > 10",
       {11, 12, 13, 14, 15}},
      {"filter alone, name order", "ByNameID", false, false, false, false, none, none, 0, 0, "[Name] = 'n3'",
       ids([](int id) { return id % 7 == 3; }, true)},
      {"filter matching nothing", "ByID", false, false, false, false, none, none, 0, 0, "[ID] > 100", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    r.c->SetIndex(k.Index);
    // Any index other than ByID keys on Name. This includes the physical order "", which never
    // sets a range.
    const int keyField = k.Index == "ByID" ? fID : fName;
    // Both keys are built for every case, and building them clobbers the record buffer. Nothing
    // reads that buffer before Walk loads records again.
    const auto start = r.Key({{keyField, k.Start}}), end = r.Key({{keyField, k.End}});
    // A range is set only when at least one bound is given. A missing bound is passed as nullptr.
    if (k.HasStart || k.HasEnd)
      r.c->SetRange(k.HasStart ? start.data() : nullptr, k.HasEnd ? end.data() : nullptr, k.StartExcl, k.EndExcl,
                    k.StartFields, k.EndFields);
    if (!k.Filter.empty()) r.c->SetFilter(k.Filter, false, false);
    EXPECT_EQ(r.Walk(true), k.Expected);
    std::vector<int> backward(k.Expected.rbegin(), k.Expected.rend());
    EXPECT_EQ(r.Walk(false), backward);
    // The count honours both the range and the filter, so it must equal the number of records the
    // walk returned.
    EXPECT_EQ(r.c->GetRecordCount(), static_cast<int64_t>(k.Expected.size()));
    // Record numbers both ways.
    r.c->First();
    // Record numbers run from 1 within the restricted view, whatever the physical position of the
    // record.
    for (size_t i = 0; i < k.Expected.size(); ++i) {
      ASSERT_EQ(r.c->GetRecord(nmNext), grFound);
      EXPECT_EQ(r.c->GetRecNo(), static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(r.c->GetRecord(nmNext), grEOF);
    if (!k.Expected.empty()) {
      // Example: [5, 9] has five records, so mid is 2 and SetRecNo(3) must land on 7. Stepping
      // next from there must reach 8.
      const size_t mid = k.Expected.size() / 2;
      r.c->SetRecNo(static_cast<int64_t>(mid + 1));
      ASSERT_EQ(r.c->GetRecord(nmCurrent), grFound);
      EXPECT_EQ(r.ID(), k.Expected[mid]);
      if (mid + 1 < k.Expected.size()) {
        ASSERT_EQ(r.c->GetRecord(nmNext), grFound);
        EXPECT_EQ(r.ID(), k.Expected[mid + 1]);
      }
    }
    // Range and filter are cleared so the next case starts unrestricted. The next SetIndex
    // replaces the index.
    r.c->ClearRange();
    r.c->ClearFilter();
  }
}

TEST_P(CursorStores, FilterParseErrorLeavesNoFilter) {
  Rig& r = *rig;
  for (int id = 1; id <= 5; ++id) r.Insert(id, NameOf(id));
  r.c->SetFilter("[ID] > 3", false, false);
  EXPECT_EQ(r.c->GetRecordCount(), 2);
  // A filter that fails to parse throws and also drops the filter that was already set. The count
  // goes from 2 back to 5.
  EXPECT_THROW(r.c->SetFilter("[ID] >", false, false), EORBException);
  EXPECT_FALSE(r.c->IsRestricted());
  EXPECT_EQ(r.c->GetRecordCount(), 5);
}

INSTANTIATE_TEST_SUITE_P(Stores, CursorStores, ::testing::Values(Store::Disk, Store::Memory, Store::Temporary),
                         [](const auto& info) {
                           return info.param == Store::Disk ? "Disk" : info.param == Store::Memory ? "Memory" : "Temp";
                         });

class Cursor : public ::testing::Test {
 protected:
  // Builds the database and a People table of six records carrying memos "memo 1" to "memo 6". The
  // setup rig is then destroyed, and each test opens its own rig on the file. Names n1 to n6 are
  // all distinct, so name order equals ID order.
  void SetUp() override {
    file = dir.file("c.orb");
    TORBLocalSession maker;
    maker.FileName = file;
    maker.Password = {"pw", 0};
    maker.CreateDatabase();
    Rig r(Store::Disk, file, "People");
    r.Create();
    r.Open();
    for (int id = 1; id <= 6; ++id) r.Insert(id, NameOf(id), "memo " + std::to_string(id));
  }
  void ExpectSound(Rig& r) {
    EXPECT_EQ(r.c->CheckTable(), std::vector<std::string>{});
    // The reference dynamic_cast throws std::bad_cast unless the session's data is the disk kind.
    // AccessLock is held while CheckStorage walks the page manager.
    auto& disk = dynamic_cast<TORBDiskDatabaseData&>(r.s.Data());
    std::lock_guard<std::recursive_mutex> g(disk.AccessLock());
    EXPECT_EQ(CheckStorage(disk.PageManager()), std::vector<std::string>{});
  }
  TempDir dir;
  std::string file;
};

// Deleting 3 under ByID leaves the cursor on 4, the next record. Deleting 6, the last, leaves it
// on 5, the prior one. Once every record is gone there is no current record.
TEST_F(Cursor, DeleteMovesToTheNextThenThePriorThenNowhere) {
  Rig r(Store::Disk, file, "People");
  r.Open();
  r.c->SetIndex("ByID");
  r.Go(3);
  r.c->Delete();
  ASSERT_EQ(r.c->LastErrorCode, 0);
  ASSERT_EQ(r.c->GetRecord(nmCurrent), grFound);
  EXPECT_EQ(r.ID(), 4);
  r.Go(6);
  r.c->Delete();
  ASSERT_EQ(r.c->GetRecord(nmCurrent), grFound);
  EXPECT_EQ(r.ID(), 5);
  for (int id : {1, 2, 4, 5}) {
    r.Go(id);
    r.c->Delete();
    ASSERT_EQ(r.c->LastErrorCode, 0);
  }
  EXPECT_NE(r.c->GetRecord(nmCurrent), grFound);
  EXPECT_EQ(r.c->GetRecordCount(), 0);
  ExpectSound(r);
}

TEST_F(Cursor, ReadingAMemoThenEditPostAndDeleteSucceed) {
  Rig r(Store::Disk, file, "People");
  r.Open();
  r.Go(2);
  const std::vector<uint8_t> memo = r.c->GetBlobValue(fMemo);
  EXPECT_EQ(std::string(memo.begin(), memo.end()), "memo 2");
  // The memo through a stream as well.
  TORBStream& s = r.c->OpenBlob(false, false, true, bomRead, fMemo + 1);
  std::string text(static_cast<size_t>(s.GetSize()), '\0');
  s.Read(text.data(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(text, "memo 2");
  r.c->CloseBlob(fMemo + 1);

  // The copy is taken before Edit and handed over after it. It must stay alive until Post, since
  // the cursor keeps only the pointer. The edit helpers below repeat this pattern.
  std::vector<uint8_t> old = r.buf;
  r.c->Edit();
  ASSERT_EQ(r.c->LastErrorCode, 0);
  r.c->OldRecordBuffer = old.data();
  r.Set(2, "renamed");
  TORBStream& w = r.c->OpenBlob(false, true, false, bomWrite, fMemo + 1);
  // Eight bytes is exactly the length of "new memo".
  w.Write("new memo", 8);
  r.c->CloseBlob(fMemo + 1);
  r.c->Post(false);
  ASSERT_EQ(r.c->LastErrorCode, 0) << r.c->LastErrorText;
  r.Go(2);
  EXPECT_EQ(r.Name(), "renamed");
  const std::vector<uint8_t> after = r.c->GetBlobValue(fMemo);
  EXPECT_EQ(std::string(after.begin(), after.end()), "new memo");
  r.c->Delete();
  EXPECT_EQ(r.c->LastErrorCode, 0);
  ExpectSound(r);
}

TEST_F(Cursor, BookmarksSurviveAnIndexSwitchAndDieWithTheirRecord) {
  Rig r(Store::Disk, file, "People");
  r.Open();
  r.c->SetIndex("ByID");
  r.Go(4);
  const TORBRecordID mark = r.c->CurrentRecordID();
  r.Go(2);
  const TORBRecordID two = r.c->CurrentRecordID();
  // CompareBookmarks orders bookmarks by the active index: under ByID, 2 comes before 4.
  EXPECT_EQ(r.c->CompareBookmarks(two, mark), -1);
  EXPECT_EQ(r.c->CompareBookmarks(mark, two), 1);
  EXPECT_EQ(r.c->CompareBookmarks(mark, mark), 0);
  EXPECT_EQ(r.ID(), 2);  // comparing kept the position
  ASSERT_EQ(r.c->GetRecord(nmNext), grFound);
  EXPECT_EQ(r.ID(), 3);

  r.c->SetIndex("ByNameID");
  // The bookmark taken under ByID still works after the switch to ByNameID. Next from 4 is n5,
  // because names follow IDs in this table.
  r.c->GotoBookmark(mark);
  ASSERT_EQ(r.c->GetRecord(nmCurrent), grFound);
  EXPECT_EQ(r.ID(), 4);
  // Next in name order from there: n4 is followed by n5.
  ASSERT_EQ(r.c->GetRecord(nmNext), grFound);
  EXPECT_EQ(r.Name(), "n5");
  EXPECT_TRUE(r.c->BookmarkValid(mark));
  r.Go(4);
  r.c->Delete();
  EXPECT_FALSE(r.c->BookmarkValid(mark));
}

TEST_F(Cursor, PostingANullIntoARequiredFieldReportsTheConstraint) {
  Rig r(Store::Disk, file, "People");
  r.Open();
  r.c->InitRecordBuffer(r.buf.data(), true);
  // The null Name is rejected at Post through crcException and text containing "Native error",
  // without an exception. The table keeps six records.
  r.Set(50, "");
  r.c->Post(true);
  EXPECT_EQ(r.c->LastErrorCode, crcException);
  EXPECT_NE(r.c->LastErrorText.find("Native error"), std::string::npos) << r.c->LastErrorText;
  EXPECT_EQ(r.c->GetRecordCount(), 6);
}

TEST_F(Cursor, TableLevelCommandsReportTheirErrors) {
  Rig r(Store::Disk, file, "People");
  // Table commands throw instead; MessageOf returns the text. Renaming to another letter case is
  // allowed, but "other" clashes with the existing "Other". A second DeleteTable finds no table.
  // The rig's table was never opened for these commands.
  EXPECT_EQ(orbtest::MessageOf([&] { r.c->RenameTable("People"); }),
            "Cannot rename table 'People' into itself - Native error: 32030");
  r.c->RenameTable("PEOPLE");  // another letter case is a rename
  EXPECT_EQ(r.c->TableName, "PEOPLE");
  Rig other(Store::Disk, file, "Other");
  other.Create();
  EXPECT_EQ(orbtest::MessageOf([&] { r.c->RenameTable("other"); }), "Table other already exists - Native error: 32031");
  other.c->DeleteTable();
  EXPECT_EQ(orbtest::MessageOf([&] { other.c->DeleteTable(); }), "Table 'Other' not found - Native error: 32027");
  // After EmptyTable the table is reopened, which re-sizes and re-attaches the record buffer
  // before counting.
  r.c->EmptyTable();
  r.Open();
  EXPECT_EQ(r.c->GetRecordCount(), 0);
}

TEST_F(Cursor, TwoSessionsOnOneFileShareItsDataButNotAWrongPassword) {
  Rig a(Store::Disk, file, "People");
  TORBLocalSession b;
  b.FileName = dir.path() + "/./c.orb";  // another spelling of the same file
  b.Password = {"wrong", 0};
  // A wrong password fails the connect. The corrected one then reaches the same shared data as the
  // first session, through the "/./" spelling of the path.
  EXPECT_EQ(orbtest::MessageOf([&] { b.SetConnected(true); }), "Database password is invalid. - Native error: 32002");
  b.Password = {"pw", 0};
  b.SetConnected(true);
  EXPECT_EQ(&b.Data(), &a.s.Data());
  EXPECT_NE(b.SessionNumber(), a.s.SessionNumber());
  // Creating a database over the existing file fails with 32003.
  EXPECT_EQ(orbtest::CodeOf([&] { b.CreateDatabase(); }), 32003);
}

// Sessions' transactions are their own: a rolled back insert is gone, a
// committed one stays, and another session waits for the transaction to end
// (or gives up) rather than seeing what it has not committed.
TEST_F(Cursor, TransactionsBelongToTheirSession) {
  Rig a(Store::Disk, file, "People");
  Rig b(Store::Disk, file, "People");
  a.Open();
  b.Open();
  // TransactionWaitMs is shared by every session, so it is saved and restored. With 30 ms, session
  // b gives up quickly with 32044 while a's transaction is open.
  const int savedWait = TORBDatabaseData::TransactionWaitMs;
  TORBDatabaseData::TransactionWaitMs = 30;
  a.s.StartTransaction();
  EXPECT_EQ(orbtest::MessageOf([&] { a.s.StartTransaction(); }), "Database already in transaction - Native error: 32005");
  a.Insert(100, "tx");
  EXPECT_EQ(orbtest::MessageOf([&] { b.c->GetRecordCount(); }),
            "Database is in a transaction of another session - Native error: 32044");
  EXPECT_EQ(orbtest::CodeOf([&] { b.s.StartTransaction(); }), 32044);
  // After the rollback both sessions count six, so the insert of 100 is gone.
  a.s.Rollback();
  EXPECT_EQ(a.c->GetRecordCount(), 6);
  EXPECT_EQ(b.c->GetRecordCount(), 6);
  a.s.StartTransaction();
  a.Insert(101, "tx");
  // The long wait lets the reader block until a commits. Whether the reader starts before or after
  // Commit, the only count it may report is 7.
  TORBDatabaseData::TransactionWaitMs = 20000;
  int64_t seen = -1;
  std::thread reader([&] { seen = b.c->GetRecordCount(); });
  a.s.Commit();
  reader.join();
  EXPECT_EQ(seen, 7);
  // Committing with no open transaction fails with 32006.
  EXPECT_EQ(orbtest::CodeOf([&] { a.s.Commit(); }), 32006);
  TORBDatabaseData::TransactionWaitMs = savedWait;
  ExpectSound(a);
}

class MultiUser : public Cursor {
 protected:
  void SetUp() override {
    Cursor::SetUp();
    // The retry settings are static. They are saved in a fixed order that TearDown restores index
    // by index, and cut down so conflicts are reported within milliseconds.
    saved = {TORBCursorRetry::RecordTries, TORBCursorRetry::RecordDelayMs, TORBCursorRetry::EditTableTries,
             TORBCursorRetry::EditTableDelayMs, TORBCursorRetry::PostTableTries, TORBCursorRetry::PostSleepMs,
             TORBCursorRetry::DeleteTableTries, TORBCursorRetry::DeleteSleepMs};
    TORBCursorRetry::RecordTries = 3;
    TORBCursorRetry::RecordDelayMs = 5;
    TORBCursorRetry::EditTableTries = 3;
    TORBCursorRetry::EditTableDelayMs = 10;
    TORBCursorRetry::PostTableTries = 3;
    TORBCursorRetry::PostSleepMs = 5;
    TORBCursorRetry::DeleteTableTries = 3;
    TORBCursorRetry::DeleteSleepMs = 5;
  }
  void TearDown() override {
    TORBCursorRetry::RecordTries = saved[0];
    TORBCursorRetry::RecordDelayMs = saved[1];
    TORBCursorRetry::EditTableTries = saved[2];
    TORBCursorRetry::EditTableDelayMs = saved[3];
    TORBCursorRetry::PostTableTries = saved[4];
    TORBCursorRetry::PostSleepMs = saved[5];
    TORBCursorRetry::DeleteTableTries = saved[6];
    TORBCursorRetry::DeleteSleepMs = saved[7];
  }
  // The other side edits record `id` to `name` and posts it.
  static void Rename(Rig& r, int id, const std::string& name) {
    r.Go(id);
    std::vector<uint8_t> old = r.buf;
    r.c->Edit();
    ASSERT_EQ(r.c->LastErrorCode, 0);
    r.c->OldRecordBuffer = old.data();
    r.Set(id, name);
    r.c->Post(false);
    ASSERT_EQ(r.c->LastErrorCode, 0) << r.c->LastErrorText;
  }
  // This side's conflicts while the other holds or has changed things; the
  // other side is given as steps to run at the right moments.
  void Conflicts(Rig& me, const std::function<void(const char* step)>& other) {
    me.c->SetIndex("ByID");
    // Record lock held elsewhere.
    me.Go(1);
    other("edit 1");
    me.c->Edit();
    EXPECT_EQ(me.c->LastErrorCode, crcRecordLocked);
    other("cancel");
    me.c->Edit();
    EXPECT_EQ(me.c->LastErrorCode, 0);
    me.c->Cancel(false);
    // Changed elsewhere after this side read it.
    me.Go(2);
    other("rename 2");
    me.c->Edit();
    // Edit notices the change made after Go read record 2. It reports crcModifiedOnUpdate without
    // refreshing the buffer, and only a fresh Go lets Edit succeed.
    EXPECT_EQ(me.c->LastErrorCode, crcModifiedOnUpdate);
    EXPECT_EQ(me.Name(), NameOf(2));  // the buffer keeps what this side had
    me.Go(2);
    me.c->Edit();
    EXPECT_EQ(me.c->LastErrorCode, 0);
    me.c->Cancel(false);
    // Deleted elsewhere.
    me.Go(3);
    other("delete 3");
    // Once record 3 is gone, Delete and Edit report different codes for the same loss.
    me.c->Delete();
    EXPECT_EQ(me.c->LastErrorCode, crcDeletedOnDelete);
    me.c->Edit();
    EXPECT_EQ(me.c->LastErrorCode, crcDeletedOnUpdate);
    // Table locked for writing elsewhere.
    me.Go(4);
    other("lock table");
    me.c->Edit();
    // While the other side holds the modify lock, Edit and Delete both fail after the shortened
    // table retries.
    EXPECT_EQ(me.c->LastErrorCode, crcTableLocked);
    me.c->Delete();
    EXPECT_EQ(me.c->LastErrorCode, crcTableLocked);
    other("unlock table");
    std::vector<uint8_t> old = me.buf;
    me.c->Edit();
    ASSERT_EQ(me.c->LastErrorCode, 0);
    me.c->OldRecordBuffer = old.data();
    me.Set(4, "mine");
    me.c->Post(false);
    EXPECT_EQ(me.c->LastErrorCode, 0) << me.c->LastErrorText;
    me.Go(5);
    me.c->Delete();
    EXPECT_EQ(me.c->LastErrorCode, 0);
  }

 public:
  // Runs one step of the other side on `r`.
  static void Step(Rig& r, const std::string& step) {
    if (step == "edit 1") {
      r.Go(1);
      r.c->Edit();
      ASSERT_EQ(r.c->LastErrorCode, 0);
    } else if (step == "cancel") {
      r.c->Cancel(false);
    } else if (step == "rename 2") {
      Rename(r, 2, "theirs");
    } else if (step == "delete 3") {
      r.Go(3);
      r.c->Delete();
      ASSERT_EQ(r.c->LastErrorCode, 0);
    } else if (step == "lock table") {
      ASSERT_TRUE(r.c->LockTable(lkModify, 1, 1));
    } else if (step == "unlock table") {
      r.c->UnlockTable(lkModify);
    }
  }

 protected:
  std::vector<int> saved;
};

TEST_F(MultiUser, TwoSessionsInOneProcess) {
  // Both rigs are multi-user sessions on the same file, in one process. Steps run directly on
  // them.
  Rig me(Store::Disk, file, "People", true);
  Rig them(Store::Disk, file, "People", true);
  me.Open();
  them.Open();
  them.c->SetIndex("ByID");
  Conflicts(me, [&](const char* step) { Step(them, step); });
  me.Go(4);
  EXPECT_EQ(me.Name(), "mine");
  ExpectSound(me);
}

TEST_F(MultiUser, TwoProcesses) {
  Rig me(Store::Disk, file, "People", true);
  me.Open();
  // The other process works through steps sent over a pipe, one byte each.
  const std::vector<std::string> steps = {"edit 1", "cancel", "rename 2", "delete 3", "lock table", "unlock table"};
  // Each step travels as its index in steps, one byte, and the child echoes that byte once the
  // step is done. The parent waits for the echo, so every step finishes before Conflicts goes on.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);  // or the step reader never sees the end
    close(fromChild[0]);
    int status = 0;
    try {
      // A session group of its own, so nothing of the parent's open file is shared.
      Rig them(Store::Disk, file, "People", true, "child");
      them.Open();
      them.c->SetIndex("ByID");
      char ch;
      // The loop ends when the parent closes its write end and read returns 0.
      while (read(toChild[0], &ch, 1) == 1) {
        Step(them, steps[static_cast<size_t>(ch)]);
        // Test failures inside the child do not reach the parent's results, so they become exit
        // status 3. A failed echo gives 2 and an exception gives 1. _exit skips atexit handlers in
        // the forked copy.
        if (::testing::Test::HasFailure()) status = 3;
        if (write(fromChild[1], &ch, 1) != 1) status = 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      status = 1;
    }
    _exit(status);
  }
  close(toChild[0]);
  close(fromChild[1]);
  Conflicts(me, [&](const char* step) {
    // Example: "delete 3" is at index 3, so the byte sent is 3.
    const char ch = static_cast<char>(std::find(steps.begin(), steps.end(), step) - steps.begin());
    ASSERT_EQ(write(toChild[1], &ch, 1), 1);
    char back = 0;
    ASSERT_EQ(read(fromChild[0], &back, 1), 1);
  });
  // Closing the write end lets the child leave its loop and exit, and waitpid collects it. Only
  // exit status 0 passes.
  close(toChild[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fromChild[0]);
  me.Go(4);
  EXPECT_EQ(me.Name(), "mine");
  ExpectSound(me);
}

TEST_F(Cursor, SingleUserStalenessShowsAtPost) {
  Rig a(Store::Disk, file, "People");
  Rig b(Store::Disk, file, "People");
  a.Open();
  b.Open();
  a.Go(1);
  std::vector<uint8_t> old = a.buf;
  a.c->Edit();
  ASSERT_EQ(a.c->LastErrorCode, 0);
  a.c->OldRecordBuffer = old.data();
  a.Set(1, "from a");
  // b renames 2, a record a is not editing, so a's edit of 1 is not disturbed.
  MultiUser::Step(b, "rename 2");  // unrelated record: no conflict
  b.Go(1);
  std::vector<uint8_t> bOld = b.buf;
  b.c->Edit();
  b.c->OldRecordBuffer = bOld.data();
  b.Set(1, "from b");
  b.c->Post(false);
  ASSERT_EQ(b.c->LastErrorCode, 0);
  // Without MultiUser, b's Edit was not blocked. a learns of b's post only at its own Post, and
  // its buffer keeps a's values.
  a.c->Post(false);
  EXPECT_EQ(a.c->LastErrorCode, crcModifiedOnUpdate);
  EXPECT_EQ(a.Name(), "from a");  // the caller's values stay
  a.Go(1);
  EXPECT_EQ(a.Name(), "from b");
  // Posting an unchanged record succeeds.
  old = a.buf;
  a.c->Edit();
  a.c->OldRecordBuffer = old.data();
  a.c->Post(false);
  EXPECT_EQ(a.c->LastErrorCode, 0);
}

// Another session deletes the record this cursor is on: index navigation
// carries on with its neighbours in both directions.
TEST_F(Cursor, NavigationCarriesOnPastARecordDeletedElsewhere) {
  Rig a(Store::Disk, file, "People");
  Rig b(Store::Disk, file, "People");
  a.Open();
  b.Open();
  a.c->SetIndex("ByID");
  a.Go(3);
  MultiUser::Step(b, "delete 3");
  // Record 3 was deleted by b, yet next from it reaches 4. After b deletes 4 as well, prior from 4
  // reaches 2.
  ASSERT_EQ(a.c->GetRecord(nmNext), grFound);
  EXPECT_EQ(a.ID(), 4);
  b.Go(4);
  b.c->Delete();
  ASSERT_EQ(a.c->GetRecord(nmPrior), grFound);
  EXPECT_EQ(a.ID(), 2);
}

// Several threads, each with a session of its own on one database, change
// and read one table at once; afterwards every count and check agrees.
TEST_F(Cursor, ThreadsWithTheirOwnSessions) {
  constexpr int kThreads = 4, kEach = 120;
  std::atomic<int> failures{0};
  std::mutex logLock;
  // logLock serialises ADD_FAILURE across threads, and failures is atomic for the same reason.
  const auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(logLock);
    ADD_FAILURE() << what;
    failures++;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        Rig r(Store::Disk, file, "People");
        r.Open();
        r.c->SetIndex("ByID");
        const int base = 1000 * (t + 1);
        for (int i = 0; i < kEach; ++i) r.Insert(base + i, "t" + std::to_string(t));
        // Even i gives 60 updates per thread.
        for (int i = 0; i < kEach; i += 2) {  // update every other one
          r.Go(base + i);
          std::vector<uint8_t> old = r.buf;
          r.c->Edit();
          r.c->OldRecordBuffer = old.data();
          r.Set(base + i, "u" + std::to_string(t));
          r.c->Post(false);
          if (r.c->LastErrorCode != 0) fail("post " + std::to_string(base + i) + ": " + std::to_string(r.c->LastErrorCode) + " " + r.c->LastErrorText);
        }
        // i divisible by 3 gives 40 deletes per thread, some of them of records just updated (i
        // divisible by 6).
        for (int i = 0; i < kEach; i += 3) {  // delete every third one
          r.Go(base + i);
          r.c->Delete();
          if (r.c->LastErrorCode != 0) fail("delete " + std::to_string(base + i) + ": " + std::to_string(r.c->LastErrorCode) + " " + r.c->LastErrorText);
        }
        // A full walk sees this thread's survivors in order.
        std::vector<int> mine, all;
        r.c->First();
        int code;
        while ((code = r.c->GetRecord(nmNext)) == grFound) all.push_back(r.ID());
        for (int id : all)
          if (id >= base && id < base + kEach) mine.push_back(id);
        std::vector<int> expected;
        for (int i = 0; i < kEach; ++i)
          if (i % 3) expected.push_back(base + i);
        if (mine != expected) fail("walk saw " + std::to_string(mine.size()) + " of " + std::to_string(expected.size()) + ", " + std::to_string(all.size()) + " in all, ended with " + std::to_string(code) + (all.empty() ? "" : ", first " + std::to_string(all.front()) + " last " + std::to_string(all.back())));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %d: %s\n", t, e.what());
        failures++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Rig r(Store::Disk, file, "People");
  r.Open();
  // Each thread deletes (120 + 2) / 3 = 40 records and keeps 80, so the total is 6 + 4 * 80 = 326.
  EXPECT_EQ(r.c->GetRecordCount(), 6 + kThreads * (kEach - (kEach + 2) / 3));
  r.c->SetFilter("[Name] = 'u0'", false, false);
  // Thread 0 updated 60 records and then deleted the 20 with i divisible by 6, leaving 60 - 20 =
  // 40 named "u0".
  EXPECT_EQ(r.c->GetRecordCount(), kEach / 2 - kEach / 6);  // updated and not deleted
  ExpectSound(r);
}

}  // namespace
