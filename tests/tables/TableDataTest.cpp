// Table operations on a database file: create/open/close, record operations
// that keep records, BLOBs, indexes and constraints consistent (and all or
// nothing), schema changes, and a random run against a model.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "PeopleSchema.h"
#include "RecordFixture.h"
#include "orb/ORBExcept.h"
#include "storage/ORBCheck.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBDiskTableData.h"

using namespace orb;
using orbtest::Col;
using orbtest::Field;
using orbtest::TempDir;
using namespace orbtest::people;

namespace {

// Each test gets a new password-protected database holding the People table. The PeopleRows
// helpers (Set, Order, Name, Memo, ID, the cursor c) work through the inherited `table` member,
// which OpenTable keeps equal to t.
class TableData : public ::testing::Test, public PeopleRows {
 protected:
  void SetUp() override {
    file = dir.file("t.orb");
    TORBDiskDatabaseData::CreateDatabase(file, TORBPassword{"pw", 0});
    Open();
    const Schema s = People();
    db->GetTableData("People").CreateTable(0, s.Fields, s.Indexes, s.Constraints);
    OpenTable();
  }
  void TearDown() override { Close(); }

  void Open() { db = std::make_unique<TORBDiskDatabaseData>(file, TORBPassword{"pw", 0}); }
  void OpenTable() {
    t = &db->GetTableData("People");
    table = t;
    t->OpenTable(c);
  }
  // The table comes from db, so it is closed and t is cleared before db is released.
  void Close() {
    if (t && t->IsOpen()) t->CloseTable(c);
    t = nullptr;
    db.reset();
  }
  void Reopen() {
    Close();
    Open();
    OpenTable();
  }

  // Both the table's own check and the page storage check must return empty lists.
  void ExpectSound() {
    EXPECT_EQ(t->Check(0), std::vector<std::string>{});
    int64_t leaked = -1;
    EXPECT_EQ(CheckStorage(db->PageManager(), &leaked), std::vector<std::string>{});
  }

  TempDir dir;
  std::string file;
  std::unique_ptr<TORBDiskDatabaseData> db;
  TORBDiskTableData* t = nullptr;
};

TEST_F(TableData, RecordsIndexesAndBlobsPersistAndNavigate) {
  // IDs are inserted out of order, and each memo is id × 3000 copies of 'a' + id, so record 3
  // holds 9000 'd's.
  const std::vector<std::pair<int, std::string>> rows = {{3, "carol"}, {1, "Alice"}, {2, "bob"}, {4, "alice"}};
  for (const auto& [id, name] : rows) {
    Set(id, name, std::string(static_cast<size_t>(id) * 3000, static_cast<char>('a' + id)));
    t->InsertRecord(c);
  }
  Reopen();
  EXPECT_EQ(t->RecordCount(), 4);
  EXPECT_EQ(Order(0), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Order(1), (std::vector<int>{1, 4, 2, 3}));  // case-insensitive: Alice, alice by RecordID
  EXPECT_EQ(Order(2), (std::vector<int>{3, 2, 1, 4}));  // descending, case-sensitive
  c.ActiveIndex = 0;
  ASSERT_TRUE(t->FindKey(c, {[] {
    TORBVariant v;
    v.SetInteger(3, stInteger);
    return v;
  }()}));
  EXPECT_EQ(Name(), "carol");
  EXPECT_EQ(Memo(), std::string(9000, 'd'));
  EXPECT_EQ(t->GetRecNo(c), 3);
  // With 4 records, asking for record 99 leaves the cursor on record 4.
  t->SetRecNo(c, 99);  // clamped to the last
  EXPECT_EQ(ID(), 4);
  ExpectSound();
}

TEST_F(TableData, ConstraintViolationsChangeNothing) {
  Set(1, "Alice", "memo");
  t->InsertRecord(c);
  const int32_t counter = t->ChangeCounter();
  Set(1, "Other", "other memo");
  // A duplicate ID and an empty name each raise their own code; the record count and the change
  // counter show that neither failed insert left anything behind.
  EXPECT_EQ(orbtest::CodeOf([&] { t->InsertRecord(c); }), 30320);
  Set(2, "");
  EXPECT_EQ(orbtest::CodeOf([&] { t->InsertRecord(c); }), 30026);
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(t->ChangeCounter(), counter);
  // An update into a duplicate key leaves the record as it was.
  Set(2, "Bob");
  t->InsertRecord(c);
  // Changing the ID of record 2 to 1 must fail the unique index, and the reopen shows record 2
  // still stored as before.
  SetFieldData(fID, t->Fields(), c.Record.data(), std::vector<int32_t>{1}.data());
  EXPECT_EQ(orbtest::CodeOf([&] { t->UpdateRecord(c); }), 30320);
  Reopen();
  EXPECT_EQ(Order(0), (std::vector<int>{1, 2}));
  ExpectSound();
}

TEST_F(TableData, FailureInTheFourthIndexLeavesEverythingAsBefore) {
  // The same failure is run once in autocommit and once inside a transaction.
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "autocommit");
    c.InTransaction = inTransaction;
    Set(10, "kept", "kept memo");
    t->InsertRecord(c);
    const int64_t count = t->RecordCount();
    // The hook throws before the fourth index, after the record, its BLOB and three index entries
    // are written; all of them must be undone.
    t->BeforeIndexInsert = [](size_t i) {
      if (i == 3) throw EORBException("injected", 99999);
    };
    Set(11, "lost", std::string(20000, 'x'));  // a large BLOB too
    EXPECT_EQ(orbtest::CodeOf([&] { t->InsertRecord(c); }), 99999);
    t->BeforeIndexInsert = nullptr;
    EXPECT_EQ(t->RecordCount(), count);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->Index(static_cast<size_t>(i)).EntryCount(0), count) << i;
    if (inTransaction) db->Commit(0);
    ExpectSound();
    c.InTransaction = false;
    // The pass ends by deleting its kept record, so the next pass starts with an empty table and
    // the final reopen finds none.
    Set(-1, "");
    c.ActiveIndex = 0;
    t->First(c);
    t->DeleteRecord(c);
  }
  Reopen();
  EXPECT_EQ(t->RecordCount(), 0);
  ExpectSound();
}

// Index pages are copied for undo only when an operation first changes
// them, and pages still clean are read back from the file: failures that
// fall on splits, on pages changed earlier in the transaction and on pages
// committed before it must all undo exactly their own record.
TEST_F(TableData, FailedInsertsInsideALongTransactionUndoOnlyThemselves) {
  // The 150 records committed first give the failing transaction pages that were committed before
  // it began.
  for (int id = 1; id <= 150; ++id) {
    Set(id, "committed" + std::to_string(id % 37), std::string(static_cast<size_t>(id % 5) * 700, 'c'));
    t->InsertRecord(c);
  }
  std::vector<int> kept;
  for (int id = 1; id <= 150; ++id) kept.push_back(id);
  c.InTransaction = true;
  int attempt = 0;
  t->BeforeIndexInsert = [&](size_t i) {
    if (i == 3 && attempt % 3 == 0) throw EORBException("injected", 99999);
  };
  // The attempts count from 0 to 749; every third one fails, 250 in all, so 500 inserts are kept
  // and 650 records end up in the table. Names and memo sizes vary so that inserts fall on
  // different index pages and split them.
  for (int id = 151; id <= 900; ++id, ++attempt) {
    Set(id, "name" + std::to_string(id % 53), id % 4 ? std::string(static_cast<size_t>(id % 7) * 600, 'm') : "");
    if (attempt % 3 == 0) {
      EXPECT_EQ(orbtest::CodeOf([&] { t->InsertRecord(c); }), 99999);
    } else {
      t->InsertRecord(c);
      kept.push_back(id);
    }
  }
  t->BeforeIndexInsert = nullptr;
  EXPECT_EQ(t->RecordCount(), static_cast<int64_t>(kept.size()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t->Index(static_cast<size_t>(i)).EntryCount(0), t->RecordCount()) << i;
  db->Commit(0);
  c.InTransaction = false;
  ExpectSound();
  Reopen();
  EXPECT_EQ(Order(0), kept);
  ExpectSound();
}

TEST_F(TableData, ARepairingOpenRebuildsAPageIndexThatDisagrees) {
  for (int id = 1; id <= 60; ++id) {
    Set(id, "n" + std::to_string(id));
    t->InsertRecord(c);
  }
  // Lose the page index entry of the first record page, as damage would.
  const TORBRecordID first = t->Records().RecordIDByRecNo(0, 1);
  // Setting the first record page's value to 0 removes it from the page index.
  t->DiskRecords().PageIndex().DecreaseOrSet(0, first.PageNo, 0, 0);
  db->Commit(0);
  Close();
  Open();
  // The plain OpenTable helper is not used, because RepairOpen has to be set on the cursor before
  // this open.
  table = t = &db->GetTableData("People");
  c.RepairOpen = true;
  t->OpenTable(c);
  EXPECT_EQ(t->RecordCount(), 60);
  ExpectSound();
  // A walk with no active index still reaches all 60 records.
  EXPECT_EQ(Order(-1).size(), 60u);
}

TEST_F(TableData, RollingBackATransactionRestoresTheTable) {
  Set(1, "kept", "memo");
  t->InsertRecord(c);
  c.InTransaction = true;
  for (int id = 2; id <= 6; ++id) {
    // 5000-byte memos give the rolled-back records BLOB pages as well.
    Set(id, "gone", std::string(5000, 'g'));
    t->InsertRecord(c);
  }
  EXPECT_EQ(t->RecordCount(), 6);
  db->Rollback(0);
  c.InTransaction = false;
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(Order(0), (std::vector<int>{1}));
  ExpectSound();
  // The table must take new records after the rollback and keep them through a reopen.
  Set(2, "after");
  t->InsertRecord(c);
  Reopen();
  EXPECT_EQ(Order(0), (std::vector<int>{1, 2}));
  ExpectSound();
}

TEST_F(TableData, DeleteMovesTheCursorAndEmptyTableRules) {
  for (int id = 1; id <= 3; ++id) {
    Set(id, "n" + std::to_string(id));
    t->InsertRecord(c);
  }
  c.ActiveIndex = 0;
  t->First(c);
  // Deleting moves the cursor to the next record, or back to the previous one when the last record
  // is deleted; deleting the only record leaves it at BOF.
  t->DeleteRecord(c);  // 1: moves to 2
  EXPECT_EQ(ID(), 2);
  t->Last(c);
  t->DeleteRecord(c);  // 3, the last: moves back to 2
  EXPECT_EQ(ID(), 2);
  t->DeleteRecord(c);  // the only one: BOF
  EXPECT_TRUE(c.Bof);
  Set(5, "again");
  t->InsertRecord(c);
  const int32_t counter = t->ChangeCounter();
  c.InTransaction = true;
  EXPECT_EQ(orbtest::MessageOf([&] { t->EmptyTable(c); }),
            "Cannot perform 'EmptyTable' operation on a database in transaction - Native error: 20256");
  c.InTransaction = false;
  t->EmptyTable(c);
  EXPECT_EQ(t->RecordCount(), 0);
  // EmptyTable advances the change counter instead of resetting it.
  EXPECT_GT(t->ChangeCounter(), counter);  // advanced, never reset
  ExpectSound();
}

TEST_F(TableData, SchemaChanges) {
  for (int id = 1; id <= 20; ++id) {
    // Odd IDs all get the name "same", so a unique index on Name meets duplicates.
    Set(id, id % 2 ? "same" : "name" + std::to_string(id), "m");
    t->InsertRecord(c);
  }
  // A unique index over duplicates is refused and leaves nothing behind.
  TORBIndexDef byName;
  byName.Name = "UniqueName";
  byName.Columns = {Col("Name")};
  byName.Unique = true;
  EXPECT_EQ(orbtest::CodeOf([&] { t->AddIndex(byName, c); }), 30320);
  EXPECT_EQ(t->IndexNumber("UniqueName"), -1);
  ExpectSound();
  byName.Unique = false;
  t->AddIndex(byName, c);
  EXPECT_EQ(t->Index(static_cast<size_t>(t->IndexNumber("UniqueName"))).EntryCount(0), 20);
  // The name "id" differs from the existing ID field only in case, and it is refused; renaming a
  // field that does not exist raises another code.
  EXPECT_EQ(orbtest::CodeOf([&] { t->RenameField(0, "Name", "id"); }), 30344);
  EXPECT_EQ(orbtest::CodeOf([&] { t->RenameField(0, "Nope", "X"); }), 30343);
  t->RenameField(0, "Name", "FullName");
  t->DeleteIndex(t->Indexes()[0].ObjectID, c);
  // An index object ID that does not exist raises its own code.
  EXPECT_EQ(orbtest::CodeOf([&] { t->DeleteIndex(123456, c); }), 10324);
  t->RenameTable("Persons", c);
  Close();
  Open();
  // The rename survives a reopen, and the lookup finds "persons" under the new name written in
  // another case.
  EXPECT_TRUE(db->TableExists("persons"));
  EXPECT_FALSE(db->TableExists("People"));
  table = t = &db->GetTableData("Persons");
  t->OpenTable(c);
  // After the first index was deleted, the new index 0 is the one over the renamed Name field.
  EXPECT_EQ(t->Indexes()[0].Columns[0].FieldName, "FullName");
  EXPECT_EQ(t->Fields()[fName].Name, "FullName");
  EXPECT_EQ(t->RecordCount(), 20);
  ExpectSound();
  const int32_t pages = db->PageManager().GetTotalPageCount();
  t->DeleteTable(c, false);
  EXPECT_FALSE(db->TableExists("Persons"));
  int64_t leaked = -1;
  EXPECT_EQ(CheckStorage(db->PageManager(), &leaked), std::vector<std::string>{});
  // Deleting the table must leave storage sound and the file no larger than before.
  EXPECT_LE(db->PageManager().GetTotalPageCount(), pages);
}

TEST_F(TableData, RandomOperationsAgainstAModel) {
  std::mt19937 rng(99);
  std::map<int, std::pair<std::string, std::string>> model;  // ID -> name, memo
  int next = 1;
  // The memo's character is derived from the ID and its length from the generator, so different
  // records rarely share a memo.
  auto memoOf = [&](int id) { return std::string(static_cast<size_t>(rng() % 6000), static_cast<char>('A' + id % 26)); };
  auto seek = [&](int id) {
    c.ActiveIndex = 0;
    TORBVariant v;
    v.SetInteger(id, stInteger);
    return t->FindKey(c, {v});
  };
  for (int batch = 0; batch < 10; ++batch) {
    // Odd batches run inside one transaction each, committed at the end of the batch.
    c.InTransaction = batch % 2 == 1;
    for (int op = 0; op < 1000; ++op) {
      // Only inserts are possible while the model is empty; otherwise insert, update and delete
      // are equally likely.
      const int kind = model.empty() ? 0 : static_cast<int>(rng() % 3);
      if (kind == 0) {
        const int id = next++;
        const std::string name = "n" + std::to_string(rng() % 300);
        const std::string memo = rng() % 4 ? memoOf(id) : "";
        Set(id, name, memo);
        t->InsertRecord(c);
        model[id] = {name, memo};
        continue;
      }
      // The victim is chosen uniformly among the live IDs and found through the ID index before it
      // is changed.
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_TRUE(seek(it->first));
      if (kind == 1) {
        const std::string name = "u" + std::to_string(rng() % 300);
        SetFieldData(fName, t->Fields(), c.Record.data(), name.c_str());
        std::string memo = it->second.second;
        // Only half of the updates replace the memo, so the other half must keep the stored BLOB
        // unchanged.
        if (rng() % 2) {
          memo = memoOf(it->first);
          t->SetBlobValue(c, fMemo, std::vector<uint8_t>(memo.begin(), memo.end()));
        }
        t->UpdateRecord(c);
        it->second = {name, memo};
      } else {
        t->DeleteRecord(c);
        model.erase(it);
      }
    }
    if (c.InTransaction) db->Commit(0);
    ASSERT_EQ(t->RecordCount(), static_cast<int64_t>(model.size()));
    ExpectSound();
  }
  Reopen();
  ExpectSound();
  std::vector<int> ids;
  for (const auto& [id, v] : model) ids.push_back(id);
  EXPECT_EQ(Order(0), ids);
  // Each record's name and memo must survive the reopen exactly.
  for (const auto& [id, v] : model) {
    ASSERT_TRUE(seek(id));
    EXPECT_EQ(Name(), v.first);
    EXPECT_EQ(Memo(), v.second) << id;
  }
}

TORBVariant Text(const std::string& s) {
  TORBVariant v;
  v.SetString(s);
  return v;
}

TEST_F(TableData, FindByConditionWithPartialKeysHonoursTheFilter) {
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "alpha"}, {2, "Beta"}, {3, "bravo"}, {4, "charlie"}, {5, "delta"}};
  for (const auto& [id, name] : rows) {
    Set(id, name);
    t->InsertRecord(c);
  }
  // The expected results follow the case-insensitive name order alpha, Beta, bravo, charlie,
  // delta. A partial "b" finds Beta first and "br" finds bravo; a whole-key "b" matches nothing;
  // "bz" or above is charlie; "less than b" is alpha.
  c.ActiveIndex = 1;  // ByName, case-insensitive
  struct Case {
    int Kind;
    std::string Key;
    bool Partial;
    int Expected;  // ID, 0 for not found
  } cases[] = {
      {ckEqual, "BRAVO", false, 3},       {ckEqual, "b", true, 2},           {ckEqual, "br", true, 3},
      {ckEqual, "x", true, 0},            {ckEqual, "b", false, 0},          {ckGreaterOrEqual, "bz", false, 4},
      {ckGreater, "charlie", false, 5},   {ckGreater, "delta", false, 0},    {ckLess, "b", false, 1},
      {ckLessOrEqual, "ALPHA", false, 1}, {ckLess, "alpha", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Key + " kind " + std::to_string(k.Kind));
    const bool found = t->FindRecordByCondition(c, k.Kind, {Text(k.Key)}, k.Partial);
    EXPECT_EQ(found ? ID() : 0, k.Expected);
  }
  // The first match the cursor does not see is stepped over, within the run only.
  NameIsNot filter(*t, c, "Beta");
  t->SetFilter(c, &filter);
  ASSERT_TRUE(t->FindRecordByCondition(c, ckEqual, {Text("b")}, true));
  EXPECT_EQ(ID(), 3);
  EXPECT_FALSE(t->FindRecordByCondition(c, ckEqual, {Text("beta")}, false));
  t->SetFilter(c, nullptr);
  // 9 is not one of the comparison kinds, and it raises its own code.
  EXPECT_EQ(orbtest::CodeOf([&] { t->FindRecordByCondition(c, 9, {Text("a")}); }), 10382);
}

TEST_F(TableData, TemporaryIndexesFollowTheTableAndGoWithTheirSession) {
  const std::vector<std::pair<int, std::string>> rows = {{4, "b"}, {1, "b"}, {3, "a"}, {2, "c"}};
  for (const auto& [id, name] : rows) {
    Set(id, name);
    t->InsertRecord(c);
  }
  // An index that already orders this way is used as it is.
  EXPECT_EQ(t->GetTempIndex(c, {"ID"}), std::make_pair(0, false));
  // ByNameID orders IDs descending: ascending needs a temporary index.
  const auto [temp, made] = t->GetTempIndex(c, {"Name", "ID"});
  ASSERT_TRUE(made);
  EXPECT_EQ(t->Indexes()[static_cast<size_t>(temp)].Name.rfind("TEMPORARY_INDEX_", 0), 0u);
  // The order is by name and then by ascending ID: a (3), b (1, 4), c (2).
  EXPECT_EQ(Order(temp), (std::vector<int>{3, 1, 4, 2}));
  EXPECT_EQ(t->GetTempIndex(c, {"Name", "ID"}), std::make_pair(temp, false));
  // Kept in step with changes, and rebuilt when a transaction is rolled back.
  Set(0, "b");
  t->InsertRecord(c);
  // The temporary index takes new records as they come: 0 with name "b" sorts before 1.
  EXPECT_EQ(Order(temp), (std::vector<int>{3, 0, 1, 4, 2}));
  c.InTransaction = true;
  Set(9, "a");
  t->InsertRecord(c);
  EXPECT_EQ(Order(temp), (std::vector<int>{3, 9, 0, 1, 4, 2}));
  // After the rollback, record 9 must be gone from the temporary index too.
  db->Rollback(0);
  c.InTransaction = false;
  EXPECT_EQ(Order(temp), (std::vector<int>{3, 0, 1, 4, 2}));
  EXPECT_EQ(t->Check(0), std::vector<std::string>{});
  // Never stored: the file's table has its own four indexes, and no page of
  // the temporary index reached it.
  const size_t before = t->Indexes().Count();
  // The cursor is moved off the temporary index before that index goes with the reopen.
  c.ActiveIndex = -1;
  Reopen();
  EXPECT_EQ(t->Indexes().Count(), before - 1);
  ExpectSound();
}

TEST_F(TableData, AnOperationWaitsForItsReadingLock) {
  Close();
  const int savedTries = TORBDiskTableData::ReadLockTries;
  // Fewer and shorter retries make the lock failure come quickly; the static settings are put back
  // after the block.
  TORBDiskTableData::ReadLockTries = 3;
  TORBDiskTableData::ReadLockDelayMs = 10;
  {
    TORBDiskDatabaseData shared(file, TORBPassword{"pw", 0}, false, true);
    TORBDiskTableData& table = shared.GetTableData("People");
    TORBTableCursor cur;
    table.OpenTable(cur);
    cur.Record = table.NewRecord();
    const int id = 7;
    SetFieldData(fID, table.Fields(), cur.Record.data(), &id);
    SetFieldData(fName, table.Fields(), cur.Record.data(), "seven");
    orbtest::WhileAnotherProcessHolds(
        [&](const std::function<void()>& holding) {
          // Another process commits into the table: its commit lock keeps readers out.
          TORBDiskDatabaseData other(file, TORBPassword{"pw", 0}, false, true);
          other.System().TableList.Load();
          TORBTableLocksFile locks(other.PageManager());
          locks.Open(other.System().TableList.Find("People").LocksPageNo);
          // The commit lock is taken on the table's lock file; failing to get it ends the other
          // process with an error.
          if (!other.Locks()->LockTable(other.Session(), lkCommit, locks, false, 10, 10))
            throw EORBException("no commit lock", 1);
          holding();
          other.Locks()->UnlockTable(other.Session(), lkCommit, false, true, locks);
        },
        [&] {
          // While the other process holds the commit lock, the insert gives up after its retries
          // and the table still reads as empty.
          EXPECT_EQ(orbtest::MessageOf([&] { table.InsertRecord(cur); }), "Table is locked - Native error: 20214");
          EXPECT_EQ(table.RecordCount(), 0);
          EXPECT_EQ(table.GetRecord(cur, nmNext), grNotFound);  // navigation answers "not found"
        });
    // Once the other process has released its lock, the same cursor inserts normally.
    EXPECT_NO_THROW(table.InsertRecord(cur));  // free again
    table.CloseTable(cur);
  }
  TORBDiskTableData::ReadLockTries = savedTries;
  TORBDiskTableData::ReadLockDelayMs = 40;
  Open();
  OpenTable();
  EXPECT_EQ(Order(0), std::vector<int>{7});
  ExpectSound();
}

TEST_F(TableData, TwoProcessesInsertingIntoOneMultiUserDatabase) {
  // The fixture's own open is closed, so the two children share the file only with each other.
  Close();
  constexpr int kPerProcess = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        TORBDiskDatabaseData shared(file, TORBPassword{"pw", 0}, false, true);
        TORBDiskTableData& table = shared.GetTableData("People");
        TORBTableCursor cur;
        table.OpenTable(cur);
        for (int i = 0; i < kPerProcess; ++i) {
          cur.Record = table.NewRecord();
          // The ID ranges start at 0 and 100000, so the two children never collide, and the ID
          // order puts all of child 0's records first.
          const int id = p * 100000 + i;
          SetFieldData(fID, table.Fields(), cur.Record.data(), &id);
          const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i % 17);
          SetFieldData(fName, table.Fields(), cur.Record.data(), name.c_str());
          // Every fifth record carries a memo of i × 40 bytes; the first one, at i = 0, is empty.
          if (i % 5 == 0) table.SetBlobValue(cur, fMemo, std::vector<uint8_t>(static_cast<size_t>(i * 40), 'm'));
          table.InsertRecord(cur);
        }
        table.CloseTable(cur);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", p, e.what());
        status = 1;
      }
      // _exit ends the child without running the exit handlers and destructors it copied from the
      // parent; a thrown error becomes status 1.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Each child must exit normally with status 0.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Open();
  OpenTable();
  EXPECT_EQ(t->RecordCount(), 2 * kPerProcess);
  std::vector<int> ids;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i) ids.push_back(p * 100000 + i);
  EXPECT_EQ(Order(0), ids);
  ExpectSound();
}

TEST_F(TableData, AnotherProcessHoldingTheTableExclusivelyKeepsOthersOut) {
  Close();
  const int savedTries = TORBDiskTableData::OpenLockTries;
  TORBDiskTableData::OpenLockTries = 2;
  TORBDiskTableData::OpenLockDelayMs = 10;
  {
    TORBDiskDatabaseData shared(file, TORBPassword{"pw", 0}, false, true);
    TORBDiskTableData& table = shared.GetTableData("People");
    TORBTableCursor cur;
    orbtest::WhileAnotherProcessHolds(
        [&](const std::function<void()>& holding) {
          TORBDiskDatabaseData other(file, TORBPassword{"pw", 0}, false, true);
          TORBTableCursor mine;
          mine.Exclusive = true;
          other.GetTableData("People").OpenTable(mine);
          holding();
          other.GetTableData("People").CloseTable(mine);
        },
        [&] {
          // While another process holds the table exclusively, both a plain open and an exclusive
          // open are refused, each with its own code.
          EXPECT_EQ(orbtest::CodeOf([&] { table.OpenTable(cur); }), 20209);
          cur.Exclusive = true;
          EXPECT_EQ(orbtest::MessageOf([&] { table.OpenTable(cur); }),
                    "Cannot access table 'People' in exclusive mode. Probably the table is open by another user - "
                    "Native error: 20208");
        });
    cur.Exclusive = false;
    EXPECT_NO_THROW(table.OpenTable(cur));  // free again
    table.CloseTable(cur);
  }
  TORBDiskTableData::OpenLockTries = savedTries;
  TORBDiskTableData::OpenLockDelayMs = 100;
  Open();
  OpenTable();
}

}  // namespace

namespace {

TEST(TableBlobs, UncompressedValuesReadTheSameStoredOrPending) {
  TempDir dir;
  const std::string file = dir.file("b.orb");
  TORBDiskDatabaseData::CreateDatabase(file, TORBPassword{});
  TORBDiskDatabaseData db(file, TORBPassword{});
  TORBFieldDefs fields;
  fields.Add(Field("ID", orbtest::kInteger));
  fields.Add(Field("Note", 33));  // a MEMO without compression
  TORBDiskTableData& t = db.GetTableData("Notes");
  t.CreateTable(0, fields, {}, {});
  TORBTableCursor c;
  t.OpenTable(c);
  // The sizes run from empty to 70000 bytes. The empty value is never set, and it must still read
  // back as empty.
  const std::vector<std::vector<uint8_t>> values = {
      {}, std::vector<uint8_t>(10, 'a'), std::vector<uint8_t>(5000, 'b'), std::vector<uint8_t>(70000, 'c')};
  for (int id = 0; id < static_cast<int>(values.size()); ++id) {
    c.Record = t.NewRecord();
    SetFieldData(0, t.Fields(), c.Record.data(), &id);
    if (!values[static_cast<size_t>(id)].empty()) t.SetBlobValue(c, 1, values[static_cast<size_t>(id)]);
    // The value must read the same while it is pending, before the insert, and once stored, in the
    // walk below.
    EXPECT_EQ(t.GetBlobValue(c, 1), values[static_cast<size_t>(id)]) << "pending " << id;
    t.InsertRecord(c);
  }
  int id = 0;
  for (t.First(c); !c.Eof; t.GetRecord(c, nmNext), ++id)
    EXPECT_EQ(t.GetBlobValue(c, 1), values[static_cast<size_t>(id)]) << "stored " << id;
  EXPECT_EQ(id, 4);
  EXPECT_EQ(t.Check(0), std::vector<std::string>{});
  t.CloseTable(c);
}


// Runs `change` on the People table of `file` in another process, opened for
// several users, and waits for that process to end well.
void InAnotherProcess(const std::string& file, const std::function<void(TORBDiskTableData&, TORBTableCursor&)>& change) {
  // The ASSERT returns from this void function if the fork fails; a failure in the child shows up
  // only as a nonzero exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    try {
      TORBDiskDatabaseData other(file, TORBPassword{"pw", 0}, false, true);
      TORBDiskTableData& table = other.GetTableData("People");
      TORBTableCursor cur;
      table.OpenTable(cur);
      change(table, cur);
      table.CloseTable(cur);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "other process: %s\n", e.what());
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A shared open keeps its cached pages across its own commits (inside an
// operation or through the database's Commit), and still sees every commit
// of another process at its next operation: in the record pages (a physical
// walk, a BLOB) and in the index pages (a walk in name order).
TEST_F(TableData, SharedOpenKeepsItsCacheUntilAnotherProcessCommits) {
  std::map<int, std::string> model;
  // Because 7 and 200 share no factor, i × 7 % 200 takes each value from 0 to 199 exactly once, so
  // the 200 names n1000 to n1199 are distinct and come in an order unlike the IDs.
  const auto name = [](int i) { return "n" + std::to_string(1000 + i * 7 % 200); };
  for (int i = 0; i < 200; ++i) {
    Set(i, name(i), i % 10 == 0 ? std::string(300, 'm') : "");
    t->InsertRecord(c);
    model[i] = name(i);
  }
  // The fixture's exclusive open is closed before the shared open is made.
  Close();
  TORBDiskDatabaseData shared(file, TORBPassword{"pw", 0}, false, true);
  TORBDiskTableData& st = shared.GetTableData("People");
  table = &st;
  st.OpenTable(c);
  const auto physical = [&] {
    std::map<int, std::string> out;
    c.ActiveIndex = -1;
    for (st.First(c); !c.Eof; st.GetRecord(c, nmNext)) out[ID()] = Name();
    return out;
  };
  const auto byName = [&] {
    std::vector<std::string> out;
    c.ActiveIndex = 1;
    for (st.First(c); !c.Eof; st.GetRecord(c, nmNext)) out.push_back(Name());
    return out;
  };
  const auto sortedNames = [&] {
    std::vector<std::string> out;
    for (const auto& [id, n] : model) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  };
  // A count of pages read from the file; when it does not change, a walk was served wholly from
  // cache.
  const auto pagesRead = [&] { return shared.PageManager().PagesRead(); };
  const auto walkBoth = [&] {
    EXPECT_EQ(physical(), model);
    EXPECT_EQ(byName(), sortedNames());
  };
  walkBoth();

  // Own commits: a transaction committed through the database, then one
  // committed inside the insert. Neither drops what is cached.
  c.InTransaction = true;
  Set(300, "own-txn");
  st.InsertRecord(c);
  // The commit goes through the database's Commit with the cursor's session.
  shared.Commit(c.Session);
  model[300] = "own-txn";
  c.InTransaction = false;
  int64_t before = pagesRead();
  walkBoth();
  EXPECT_EQ(pagesRead(), before);
  Set(301, "own-auto");
  st.InsertRecord(c);
  model[301] = "own-auto";
  before = pagesRead();
  walkBoth();
  EXPECT_EQ(pagesRead(), before);

  // Throwing when the record is missing makes the other process exit with status 1, which
  // InAnotherProcess reports.
  const auto locate = [](TORBDiskTableData& table, TORBTableCursor& cur, int id) {
    TORBVariant v;
    v.SetInteger(id);
    cur.ActiveIndex = 0;
    if (!table.FindKey(cur, {v})) throw EORBException("record " + std::to_string(id) + " not found", 1);
  };
  struct Case {
    const char* what;
    std::function<void(TORBDiskTableData&, TORBTableCursor&)> there;
    std::function<void()> model;
  };
  // The cases cover an insert with a BLOB, an update that moves the name key, an update of the
  // memo alone and a delete; each leaves the model as the other process left the file.
  const std::vector<Case> cases = {
      {"insert",
       [&](TORBDiskTableData& table, TORBTableCursor& cur) {
         cur.Record = table.NewRecord();
         const int id = 400;
         SetFieldData(fID, table.Fields(), cur.Record.data(), &id);
         SetFieldData(fName, table.Fields(), cur.Record.data(), "a-theirs");
         table.SetBlobValue(cur, fMemo, std::vector<uint8_t>(5000, 't'));
         table.InsertRecord(cur);
       },
       [&] { model[400] = "a-theirs"; }},
      {"update of the key",
       [&](TORBDiskTableData& table, TORBTableCursor& cur) {
         locate(table, cur, 37);
         SetFieldData(fName, table.Fields(), cur.Record.data(), "zz-renamed");
         table.UpdateRecord(cur);
       },
       [&] { model[37] = "zz-renamed"; }},
      {"update of the memo only",
       [&](TORBDiskTableData& table, TORBTableCursor& cur) {
         locate(table, cur, 20);
         table.SetBlobValue(cur, fMemo, std::vector<uint8_t>(700, 'u'));
         table.UpdateRecord(cur);
       },
       [] {}},
      {"delete",
       [&](TORBDiskTableData& table, TORBTableCursor& cur) {
         locate(table, cur, 55);
         table.DeleteRecord(cur);
       },
       [&] { model.erase(55); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    InAnotherProcess(file, k.there);
    k.model();
    before = pagesRead();
    walkBoth();
    // A commit by the other process must make the next walk read pages again.
    EXPECT_GT(pagesRead(), before);  // the stale cache went
    EXPECT_EQ(st.RecordCount(), static_cast<int64_t>(model.size()));
  }
  // The memo written by the other process must also be read here.
  locate(st, c, 20);
  EXPECT_EQ(Memo(), std::string(700, 'u'));
  locate(st, c, 400);
  EXPECT_EQ(Memo(), std::string(5000, 't'));
  st.CloseTable(c);
  table = nullptr;
}

}  // namespace
