// The table component over real databases: filters, indexes, ranges and key
// searches, multi-user conflicts as engine errors, and view notifications.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBVariant.h"

using namespace orb;
using orbtest::TempDir;
using Strings = std::vector<std::string>;

namespace {

TORBVariant Int(int i) {
  TORBVariant v;
  v.SetInteger(i, stInteger);
  return v;
}

// A vault-shaped table: ID, Service, Cat, Notes (memo).
class TableComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.file("lc.orb");
    db = std::make_unique<TORBDatabase>();
    db->SetDatabaseName("lc");
    db->SetDatabaseFileName(file);
    db->Password = "pw";
    db->CreateDatabase();
    TORBTable t;
    t.SetDatabaseName("lc");
    t.SetTableName("LC");
    t.FieldDefs().Add("ID", TFieldType::ftInteger, 0, true);
    t.FieldDefs().Add("Service", TFieldType::ftString, 40);
    t.FieldDefs().Add("Cat", TFieldType::ftString, 20);
    t.FieldDefs().Add("Notes", TFieldType::ftMemo);
    t.IndexDefs().Add("ByID", "ID", ixUnique);
    t.IndexDefs().Add("ByCatService", "Cat;Service", ixDescending);
    t.CreateTable();
    t.Open();
    const std::vector<std::tuple<int, const char*, const char*>> rows = {
        {1, "Alpha Bank", "Banking"}, {2, "Mail", "Email"},  {3, "Beta Bank", "Bank"},
        {4, "Shop", "Shopping"},      {5, "Gamma", "bank"}, {6, "Zeta Mail", "Email"}};
    for (const auto& [id, service, cat] : rows) {
      t.Append();
      t.FieldByName("ID").SetAsInteger(id);
      t.FieldByName("Service").SetAsString(service);
      t.FieldByName("Cat").SetAsString(cat);
      t.FieldByName("Notes").SetAsString(std::string("notes of ") + service);
      t.Post();
    }
  }
  std::unique_ptr<TORBTable> Table(const std::string& database = "lc") {
    auto t = std::make_unique<TORBTable>();
    t->SetDatabaseName(database);
    t->SetTableName("LC");
    return t;
  }
  static Strings Column(TORBTable& t, const char* field) {
    Strings out;
    for (t.First(); !t.Eof(); t.Next()) out.push_back(t.FieldByName(field).AsString());
    return out;
  }
  TempDir dir;
  std::string file;
  std::unique_ptr<TORBDatabase> db;
};

TEST_F(TableComponent, FiltersWithAndWithoutPartialCompareAndAFilterThatDoesNotParse) {
  auto t = Table();
  t->Open();
  struct Case {
    const char* Filter;
    TFilterOptions Options;
    Strings Expected;
  };
  const std::vector<Case> cases = {
      {"[CAT] = 'Bank*'", 0, {"1", "3"}},
      {"[CAT] = 'Bank*'", foCaseInsensitive, {"1", "3", "5"}},
      {"[CAT] = 'Bank*'", foNoPartialCompare, {}},
      {"[CAT] = 'Bank'", foCaseInsensitive | foNoPartialCompare, {"3", "5"}},
      {"", 0, {"1", "2", "3", "4", "5", "6"}},
  };
  for (const Case& c : cases) {
    t->SetFilter(c.Filter);
    t->SetFilterOptions(c.Options);
    t->SetFiltered(true);
    EXPECT_EQ(Column(*t, "ID"), c.Expected) << c.Filter << " options " << int(c.Options);
  }
  EXPECT_EQ(orbtest::MessageOf([&] { t->SetFilter("[CAT] = 'Bank"); }),
            "Unterminated string at line 1, column 9 - Native error: 31211");
  EXPECT_FALSE(t->Filtered());
  EXPECT_EQ(Column(*t, "ID").size(), 6u);
}

TEST_F(TableComponent, IndexesOrderAsDeclaredAndNamesReadBack) {
  auto t = Table();
  t->SetIndexFieldNames("Cat;Service");
  t->Open();
  EXPECT_EQ(t->IndexName(), "");
  EXPECT_EQ(Column(*t, "ID"), (Strings{"4", "6", "2", "1", "3", "5"}));  // both descending; lower case first
  t->SetIndexName("ByID");
  EXPECT_EQ(t->IndexFieldNames(), "");
  EXPECT_EQ(Column(*t, "ID"), (Strings{"1", "2", "3", "4", "5", "6"}));
  t->SetIndexName("");
  EXPECT_EQ(Column(*t, "Service"),
            (Strings{"Alpha Bank", "Mail", "Beta Bank", "Shop", "Gamma", "Zeta Mail"}));  // physical
  EXPECT_THROW(t->SetIndexName("Nope"), EORBDatabaseError);
  EXPECT_EQ(t->IndexName(), "");

  t->SetIndexName("ByID");
  t->SetRange({Int(2)}, {Int(4)});
  EXPECT_EQ(Column(*t, "ID"), (Strings{"2", "3", "4"}));
  t->CancelRange();
  EXPECT_EQ(t->RecordCount(), 6);
  EXPECT_TRUE(t->FindKey({Int(5)}));
  EXPECT_EQ(t->FieldByName("Service").AsString(), "Gamma");
  EXPECT_FALSE(t->FindKey({Int(9)}));
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 5);  // stays where it was
  t->FindNearest({Int(0)});
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(t->FieldByName("Notes").AsString(), "notes of Alpha Bank");
}

TEST_F(TableComponent, ResultCodesBecomeEngineErrors) {
  auto t = Table();
  t->Open();
  t->Append();
  t->FieldByName("Service").SetAsString("no id");
  t->FieldByName("ID").Clear();
  // Required is checked before the engine sees the record.
  EXPECT_EQ(orbtest::MessageOf([&] { t->Post(); }), "Field 'ID' must have a value - Native error: 31261");
  t->FieldByName("ID").SetAsInteger(1);  // a duplicate of a unique key
  const std::string dup = orbtest::MessageOf([&] { t->Post(); });
  EXPECT_EQ(dup.rfind("Orbital Engine Error # -8 ", 0), 0u) << dup;
  EXPECT_NE(dup.find(" - Native error: "), std::string::npos) << dup;
  t->Cancel();
  EXPECT_EQ(t->RecordCount(), 6);
}

// Two table components on one multi-user file, each through a database
// component of its own session, as two programs would.
TEST_F(TableComponent, MultiUserConflictsRaiseTheirTexts) {
  db.reset();
  TORBSession s1("one"), s2("two");
  std::vector<std::unique_ptr<TORBDatabase>> dbs;
  std::vector<std::unique_ptr<TORBTable>> tables;
  for (TORBSession* s : {&s1, &s2}) {
    auto d = std::make_unique<TORBDatabase>(s);
    d->SetDatabaseName("mu");
    d->SetDatabaseFileName(file);
    d->Password = "pw";
    d->MultiUser = true;
    auto t = Table("mu");
    t->SetSessionName(s->SessionName());
    dbs.push_back(std::move(d));
    tables.push_back(std::move(t));
  }
  TORBTable& a = *tables[0];
  TORBTable& b = *tables[1];
  a.SetIndexName("ByID");
  b.SetIndexName("ByID");
  a.Open();
  b.Open();
  ASSERT_TRUE(a.FindKey({Int(2)}));
  ASSERT_TRUE(b.FindKey({Int(2)}));
  b.Edit();
  EXPECT_EQ(orbtest::MessageOf([&] { a.Edit(); }), "Orbital Engine Error # -12 Record is locked");
  b.FieldByName("Service").SetAsString("theirs");
  b.Post();
  // What this side shows was changed since it was read: refused, and the
  // next read shows the other's change.
  EXPECT_EQ(orbtest::MessageOf([&] { a.Edit(); }),
            "Orbital Engine Error # -4 Error updating record - record was modified by other process");
  EXPECT_EQ(a.State(), dsBrowse);
  a.Refresh();
  EXPECT_EQ(a.FieldByName("Service").AsString(), "theirs");
  a.Edit();
  a.FieldByName("Service").SetAsString("mine");
  a.Post();
  ASSERT_TRUE(a.FindKey({Int(3)}));
  ASSERT_TRUE(b.FindKey({Int(3)}));
  b.Delete();
  EXPECT_EQ(orbtest::MessageOf([&] { a.Delete(); }),
            "Orbital Engine Error # -7 Error deleting record - record was deleted by other process");
  EXPECT_EQ(a.RecordCount(), 5);
}

// Single-user sessions take no record locks: staleness shows at Post.
TEST_F(TableComponent, AStaleEditIsRefusedAtPost) {
  auto a = Table(), b = Table();
  a->SetIndexName("ByID");
  b->SetIndexName("ByID");
  a->Open();
  b->Open();
  ASSERT_TRUE(a->FindKey({Int(2)}));
  ASSERT_TRUE(b->FindKey({Int(2)}));
  a->Edit();
  b->Edit();
  b->FieldByName("Service").SetAsString("theirs");
  b->Post();
  a->FieldByName("Service").SetAsString("mine");
  EXPECT_EQ(orbtest::MessageOf([&] { a->Post(); }),
            "Orbital Engine Error # -4 Error updating record - record was modified by other process");
  EXPECT_EQ(a->State(), dsEdit);  // the user's values stay to be posted again or cancelled
  a->Cancel();
  EXPECT_EQ(a->FieldByName("Service").AsString(), "theirs");
}

struct Recorder : TDataSetObserver {
  Strings log;
  void ActiveChanged(TDataSet& d) override { log.push_back(d.Active() ? "active" : "inactive"); }
  void DataSetChanged(TDataSet&) override { log.push_back("changed"); }
  void RecordChanged(TDataSet&, TField* f) override { log.push_back("record " + (f ? f->FieldName() : "*")); }
  void DataSetScrolled(TDataSet&, int n) override { log.push_back("scrolled " + std::to_string(n)); }
  void StateChanged(TDataSet& d) override { log.push_back("state " + std::to_string(d.State())); }
};

TEST_F(TableComponent, ObserversHearOpenScrollEditPostDeleteAndFilterChanges) {
  auto t = Table();
  Recorder r;
  t->AddObserver(&r);
  t->Open();
  t->Next();
  t->Edit();
  t->FieldByName("Service").SetAsString("x");
  t->Post();
  t->Delete();
  t->SetFilter("[ID] > 3");
  t->SetFiltered(true);
  t->DisableControls();
  t->Next();
  t->Next();
  t->EnableControls();
  t->Close();
  // Edit re-reads the record; Post, Delete, the filter and the held-back
  // block each send one change.
  EXPECT_EQ(r.log, (Strings{"active", "scrolled 1", "state 2", "record *", "record Service", "state 1", "changed",
                            "changed", "changed", "changed", "inactive"}));
}

TEST_F(TableComponent, BookmarksCompareWithoutMoving) {
  auto t = Table();
  t->SetIndexName("ByID");
  t->Open();
  t->Last();
  const TBookmark last = t->GetBookmark();
  t->First();
  const TBookmark first = t->GetBookmark();
  t->Next();
  EXPECT_LT(t->CompareBookmarks(first, last), 0);
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 2);
  t->Next();
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 3);
  t->GotoBookmark({});  // nil: nothing happens
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 3);
}

// A dataset re-syncs its cursor before each step; when another dataset has
// moved the current record in the index meanwhile, the step goes on from
// where the record is now, not from where it was read.
TEST_F(TableComponent, AStepGoesOnFromWhereAnotherDatasetMovedTheCurrentRecord) {
  auto reader = Table(), writer = Table();
  reader->SetIndexName("ByID");
  writer->SetIndexName("ByID");
  reader->Open();
  writer->Open();
  reader->First();
  reader->Next();
  ASSERT_EQ(reader->FieldByName("ID").AsInteger(), 2);
  ASSERT_TRUE(writer->FindKey({Int(2)}));
  writer->Edit();
  writer->FieldByName("ID").SetAsInteger(10);
  writer->Post();
  reader->Next();
  EXPECT_TRUE(reader->Eof());  // ID 10 is the last
  // Unmoved, the steps follow the index as usual.
  reader->First();
  reader->Next();
  EXPECT_EQ(reader->FieldByName("ID").AsInteger(), 3);
}

// AsString and IsNull read string and memo fields straight from the record:
// the same answers as through values, NUL bytes inside a memo and NULLs included.
TEST_F(TableComponent, TextAndNullReadsMatchTheValues) {
  auto t = Table();
  t->SetIndexName("ByID");
  t->Open();
  t->Append();
  t->FieldByName("ID").SetAsInteger(7);
  t->FieldByName("Service").SetAsString("Seven");
  t->FieldByName("Notes").SetAsString(std::string("a\0b", 3));
  t->Post();
  ASSERT_TRUE(t->FindKey({Int(7)}));
  EXPECT_EQ(t->FieldByName("Service").AsString(), "Seven");
  EXPECT_EQ(t->FieldByName("Service").Value().AsString(), "Seven");
  EXPECT_EQ(t->FieldByName("Notes").AsString(), std::string("a\0b", 3));
  EXPECT_TRUE(t->FieldByName("Cat").IsNull());
  EXPECT_EQ(t->FieldByName("Cat").AsString(), "");
  EXPECT_FALSE(t->FieldByName("Notes").IsNull());
  t->Append();  // a fresh row: NULL until set
  EXPECT_TRUE(t->FieldByName("Service").IsNull());
  EXPECT_EQ(t->FieldByName("Service").AsString(), "");
  t->Cancel();
}

}  // namespace

// The grid reads rows around the current one; the current row's number must
// survive, on the table's order and on an index.
TEST_F(TableComponent, ReadingOtherRowsKeepsTheCurrentRowNumber) {
  auto t = Table();
  t->Open();
  for (const char* index : {"", "ByCatService"}) {
    t->SetIndexName(index);
    for (int current : {1, 3, 6}) {
      t->First();
      t->MoveBy(current - 1);
      const std::string service = t->FieldByName("Service").AsString();
      for (int row : {2, 1, 6, 4}) {
        ASSERT_TRUE(t->ReadRow(row, [](TDataSet&) {}));
        EXPECT_EQ(t->RecNo(), current) << index << " row " << row;
        EXPECT_EQ(t->FieldByName("Service").AsString(), service);
      }
    }
  }
}
