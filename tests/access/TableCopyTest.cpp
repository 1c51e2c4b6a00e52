// Creating tables from definitions, import, copy, restructure, field
// renames and index changes through the table component.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "access/ORBComponentTypes.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"

using namespace orb;
using orbtest::TempDir;

namespace {

// A value that begins like a picture with a header in front: copies between
// engine tables must keep those bytes.
std::string HeaderedBlob(int i) {
  // Eight fixed leading bytes, and the first of them is followed by a NUL, so any copy that treats
  // the value as a C string would cut it short.
  std::string b = {'\x01', '\x00', '\x00', '\x01', '\x04', '\x00', '\x00', '\x00'};
  // The std::string keeps the trailing NUL as a character, so each value is 8 + 2 + 1 + 1 = 12
  // bytes. For i = 0 the tail is "aba\0" and for i = 27 it is "abb\0", so rows differ and a
  // misplaced blob would show.
  return b + "ab" + char('a' + i % 26) + '\0';
}

// Each test gets its own temporary directory with a fresh database "a" and table LC holding kRows
// rows, so no test sees another's changes.
class TableCopy : public ::testing::Test {
 protected:
  // Service is required and has a unique index; its values run from s1000 to s1999, so they never
  // clash. ID is an autoinc field and is never set here.
  void SetUp() override {
    db = Open("a", dir.file("a.orb"), "pw");
    db->CreateDatabase();
    TORBTable t;
    Bind(t, "LC");
    t.FieldDefs().Add("ID", TFieldType::ftAutoInc);
    t.FieldDefs().Add("Service", TFieldType::ftString, 40, true);
    t.FieldDefs().Add("Count", TFieldType::ftInteger);
    t.FieldDefs().Add("Notes", TFieldType::ftBlob);
    t.IndexDefs().Add("ServiceI", "Service", ixUnique);
    t.CreateTable();
    t.Open();
    for (int i = 0; i < kRows; ++i) {
      t.Append();
      t.FieldByName("Service").SetAsString("s" + std::to_string(1000 + i));
      // Count stays NULL when i is a multiple of 7 (i = 0, 7, 14, ...); otherwise it is i % 5, so
      // i = 8 gives 3. These repeated values are what the failing unique index in
      // AFailedRestructureLeavesTheTableAsItWas depends on.
      if (i % 7) t.FieldByName("Count").SetAsInteger(i % 5);
      t.FieldByName("Notes").SetAsString(HeaderedBlob(i));
      t.Post();
    }
    // The table is closed here, so every test starts from an inactive LC table. CopyTable and Rows
    // depend on that starting state.
    t.Close();
  }
  // This only sets up a database component; it opens and creates nothing. Callers must still call
  // CreateDatabase or Open themselves, as SetUp does.
  std::unique_ptr<TORBDatabase> Open(const std::string& name, const std::string& file, const std::string& pw) {
    auto d = std::make_unique<TORBDatabase>();
    d->SetDatabaseName(name);
    d->SetDatabaseFileName(file);
    d->Password = pw;
    d->SilentMode = true;
    return d;
  }
  // The default "a" matches the database name SetUp gives the fixture's database.
  void Bind(TORBTable& t, const std::string& table, const std::string& database = "a") {
    t.SetDatabaseName(database);
    t.SetTableName(table);
  }
  // Every row in physical order, the named fields joined.
  static std::vector<std::string> Rows(TORBTable& t, const std::vector<std::string>& fields) {
    std::vector<std::string> rows;
    // Rows opens the table only if it was closed and closes it again afterwards, so the caller's
    // open or closed state is kept. The index is still reset to physical order in both cases.
    const bool was = t.Active();
    if (!was) t.Open();
    t.SetIndexName("");
    for (t.First(); !t.Eof(); t.Next()) {
      std::string r;
      // A missing field reads as "?". For example, both sides of the import comparison lack
      // "Other", so their rows can still be compared.
      for (const std::string& f : fields) r += (t.FindField(f) ? t.FieldByName(f).AsString() : "?") + "|";
      rows.push_back(r);
    }
    if (!was) t.Close();
    return rows;
  }
  static constexpr int kRows = 1000;
  TempDir dir;
  std::unique_ptr<TORBDatabase> db;
};

TEST_F(TableCopy, IndexDefinitionsRoundTripThroughTheEngineCopies) {
  TORBTable t;
  Bind(t, "Dated");
  t.FieldDefs().Add("DateSet", TFieldType::ftDate);
  t.FieldDefs().Add("Service", TFieldType::ftString, 30);
  // Descending is asked for on DateSet only, but the checks below show what the engine actually
  // reports back.
  TIndexDef& d = t.IndexDefs().Add("ByDate", "DateSet;Service", ixDescending);
  d.DescFields = "DateSet";
  t.CreateTable();
  TORBTable back;
  Bind(back, "Dated");
  back.ReadAdvDefs();
  ASSERT_EQ(back.AdvIndexDefs.size(), 1u);
  // After the read-back, DescFields lists both index fields and the ixDescending option bit is
  // cleared.
  EXPECT_EQ(back.AdvIndexDefs[0].DescFields, "DateSet;Service");
  EXPECT_EQ(back.AdvIndexDefs[0].Options & ixDescending, 0);
  EXPECT_EQ(back.AdvIndexDefs[0].MaxIndexedSizes, "20;20");
  // Creating from the copies again gives the same index.
  back.SetTableName("Dated2");
  // This table is created only from the definitions just read back, not from FieldDefs or
  // IndexDefs.
  back.CreateTable();
  TORBTable again;
  Bind(again, "Dated2");
  again.ReadAdvDefs();
  EXPECT_EQ(again.AdvIndexDefs[0].DescFields, "DateSet;Service");
  EXPECT_EQ(again.AdvFieldDefs.size(), 2u);
}

TEST_F(TableCopy, SeveralRequiredFieldsGetTheirOwnConstraints) {
  TORBTable t;
  Bind(t, "Strict");
  t.FieldDefs().Add("A", TFieldType::ftInteger, 0, true);
  t.FieldDefs().Add("B", TFieldType::ftString, 10, true);
  t.CreateTable();
  TORBTable back;
  Bind(back, "Strict");
  back.ReadAdvDefs();
  ASSERT_EQ(back.AdvFieldDefs.size(), 2u);
  EXPECT_TRUE(back.AdvFieldDefs[0].Required);
  EXPECT_TRUE(back.AdvFieldDefs[1].Required);
  back.Open();
  back.Append();
  back.FieldByName("A").SetAsInteger(1);
  // Only A was set, so the Post fails on B's own constraint.
  EXPECT_THROW(back.Post(), std::exception);  // B is required too
  back.Cancel();
}

TEST_F(TableCopy, CreateFromCopiesRejectsBadDefinitions) {
  struct Case {
    std::function<void(TORBTable&)> change;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {[](TORBTable& t) { t.AdvFieldDefs[1].Name.clear(); }, 30499},
      {[](TORBTable& t) { t.AdvFieldDefs[1].Size = 0; }, 30453},
      {[](TORBTable& t) {
         t.AdvFieldDefs[3].BlobCompressionAlgorithm = 1;
         t.AdvFieldDefs[3].BlobCompressionMode = 10;
       },
       20257},
      {[](TORBTable& t) { t.AdvIndexDefs[0].Name.clear(); }, 20048},
      {[](TORBTable& t) { t.AdvIndexDefs[0].Fields = ""; }, 20049},
      {[](TORBTable& t) { t.AdvIndexDefs[0].Fields = "Nope"; }, 20050},
  };
  for (const Case& c : cases) {
    TORBTable t;
    Bind(t, "LC");
    t.ReadAdvDefs();
    t.SetTableName("Other");
    c.change(t);
    EXPECT_EQ(orbtest::CodeOf([&] { t.CreateTable(); }), c.code);
  }
  db->Open();
  db->StartTransaction();
  TORBTable t;
  Bind(t, "Fresh");
  t.FieldDefs().Add("A", TFieldType::ftInteger);
  // Creating a table is refused while the database is in a transaction. RestructureTable below
  // fails with the same native code.
  EXPECT_EQ(orbtest::MessageOf([&] { t.CreateTable(); }),
            "Cannot perform 'CreateTable' operation on a database in transaction - Native error: 20182");
  db->Rollback();
}

TEST_F(TableCopy, CopyToAnotherFileKeepsRowsIndexesAndBlobBytes) {
  auto other = Open("b", dir.file("b.orb"), "other");
  other->CreateDatabase();
  TORBTable t;
  Bind(t, "LC");
  std::vector<int> percents;
  // The handler ignores the stop flag, so the copy runs to the end.
  t.OnCopyProgress = [&](TDataSet&, int p, bool&) { percents.push_back(p); };
  std::string log;
  EXPECT_TRUE(t.CopyTable("LC2", log, dir.file("b.orb"), "other"));
  EXPECT_EQ(log, "");
  // Reported after records 1, 12, 23, ...: records copied x 100 / 1000, rounded.
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(std::vector<int>(percents.begin(), percents.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(percents.size(), 91u);  // (1000 - 1) / 11 + 1
  // CopyTable leaves the source inactive here, because it was inactive when the copy started.
  EXPECT_FALSE(t.Active());
  TORBTable copy;
  Bind(copy, "LC2", "b");
  const std::vector<std::string> fields = {"ID", "Service", "Count", "Notes"};
  // Comparing ID as well shows the autoinc values are carried over to the copy, not renumbered.
  EXPECT_EQ(Rows(copy, fields), Rows(t, fields));
  copy.Open();
  EXPECT_NE(copy.IndexDefs().Find("ServiceI"), nullptr);
  EXPECT_EQ(copy.FieldByName("Notes").AsString(), HeaderedBlob(0));
  copy.Append();  // the unique index came along
  copy.FieldByName("Service").SetAsString("s1000");
  EXPECT_ANY_THROW(copy.Post());
  copy.Cancel();
  copy.Close();

  // Into itself, or onto a table that exists, is refused; overwrite replaces.
  EXPECT_EQ(orbtest::CodeOf([&] { t.CopyTable("lc", log); }), 30447);
  EXPECT_EQ(orbtest::CodeOf([&] { t.CopyTable("LC2", log, dir.file("b.orb"), "other"); }), 30448);
  log.clear();
  // With these flags, an existing target is reported in the log and the call returns false instead
  // of throwing.
  EXPECT_FALSE(t.CopyTable("LC2", log, dir.file("b.orb"), "other", true, false, true));
  EXPECT_NE(log.find("already exists"), std::string::npos);
  log.clear();
  // With these flags, LC2 is overwritten: all rows arrive, but the check below shows no index
  // definitions come with them.
  EXPECT_TRUE(t.CopyTable("LC2", log, dir.file("b.orb"), "other", false, true));
  copy.Open();
  EXPECT_EQ(copy.IndexDefs().Count(), 0);
  EXPECT_EQ(copy.RecordCount(), kRows);
  copy.Close();
}

TEST_F(TableCopy, ACopyWithinTheDatabaseKeepsTheSourcePositionAndStopsOnRequest) {
  TORBTable t;
  Bind(t, "LC");
  t.Open();
  // The cursor moves ten records forward to the eleventh physical row, s1010. The copy must leave
  // the cursor there.
  t.MoveBy(10);
  const std::string here = t.FieldByName("Service").AsString();
  std::string log;
  bool cont = true;
  t.OnCopyProgress = [&](TDataSet&, int p, bool& c) {
    // The stop is requested at the first report of 5 percent or more. The out-parameter cont
    // reports back that the copy was stopped.
    if (p >= 5) c = false;
  };
  EXPECT_FALSE(t.CopyTable("Half", log, "", "", true, false, false, 0, 100, cont));
  EXPECT_FALSE(cont);
  EXPECT_EQ(log, "Terminated by User.\n");
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(t.FieldByName("Service").AsString(), here);
  t.Close();
}

TEST_F(TableCopy, ImportReplacesATableWithACopyOfTheSource) {
  TORBTable target;
  Bind(target, "Target");
  target.FieldDefs().Add("Other", TFieldType::ftInteger);
  target.CreateTable();
  TORBTable source;
  Bind(source, "LC");
  source.Open();
  source.MoveBy(3);
  std::vector<std::string> events;
  // BeforeImport and AfterImport each fire exactly once, in that order.
  target.BeforeImport = [&](TDataSet&) { events.push_back("before"); };
  target.AfterImport = [&](TDataSet&) { events.push_back("after"); };
  std::string log;
  EXPECT_TRUE(target.ImportTable(source, log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
  // The target's own "Other" field does not survive the import; it takes the source's fields and
  // its ServiceI index.
  EXPECT_FALSE(target.Active());
  const std::vector<std::string> fields = {"ID", "Service", "Count", "Notes", "Other"};
  EXPECT_EQ(Rows(target, fields), Rows(source, fields));
  target.Open();
  EXPECT_EQ(target.FindField("Other"), nullptr);
  EXPECT_NE(target.IndexDefs().Find("ServiceI"), nullptr);
  target.Close();
}

TEST_F(TableCopy, RestructureKeepsRowsByFieldIdThroughRenamesDropsAndRetypes) {
  TORBTable t;
  Bind(t, "LC");
  t.ReadAdvDefs();
  ASSERT_EQ(t.AdvFieldDefs.size(), 4u);
  const std::vector<std::string> before = Rows(t, {"ID", "Service", "Count"});
  t.AdvFieldDefs[1].Name = "Site";  // renamed: keeps its values by id
  t.AdvFieldDefs[2].DataType = 2;   // Count becomes text
  t.AdvFieldDefs[2].Size = 10;
  t.AdvFieldDefs.erase(t.AdvFieldDefs.begin() + 3);  // Notes dropped
  TORBAdvFieldDef added;
  added.Name = "Added";
  // Added is appended as a field with no source id, so every existing row reads NULL for it
  // afterwards.
  added.DataType = 7;
  t.AdvFieldDefs.push_back(added);
  t.AdvIndexDefs[0].Fields = "Site";
  std::vector<int> percents;
  t.OnRestructureProgress = [&](TDataSet&, int p, bool&) { percents.push_back(p); };
  std::string log;
  ASSERT_TRUE(t.RestructureTable(log)) << log;
  EXPECT_EQ(log, "");
  // The last progress report stays at 99 or below.
  EXPECT_LE(percents.back(), 99);
  EXPECT_EQ(Rows(t, {"ID", "Site", "Count"}), before);
  t.Open();
  EXPECT_EQ(t.FieldByName("Count").DataType(), TFieldType::ftString);
  EXPECT_EQ(t.FindField("Notes"), nullptr);
  EXPECT_TRUE(t.FieldByName("Added").IsNull());
  t.Close();
  const std::vector<std::string> names = db->GetTableNames();
  // Only LC remains, so no parking-name table is left behind after a successful restructure.
  EXPECT_EQ(names, std::vector<std::string>{"LC"});
}

TEST_F(TableCopy, AFailedRestructureLeavesTheTableAsItWas) {
  TORBTable t;
  Bind(t, "LC");
  const std::vector<std::string> fields = {"ID", "Service", "Count", "Notes"};
  const std::vector<std::string> before = Rows(t, fields);
  // A unique index over values that repeat: the rows cannot all move.
  t.ReadAdvDefs();
  TORBAdvIndexDef unique;
  unique.Name = "CountU";
  unique.Fields = "Count";
  unique.Options = ixUnique;
  t.AdvIndexDefs.push_back(unique);
  std::string log;
  // A row that fails to move makes the call throw, with "was not imported" in the log. The rows
  // and the table list stay unchanged.
  EXPECT_ANY_THROW(t.RestructureTable(log));
  EXPECT_NE(log.find("was not imported"), std::string::npos) << log;
  EXPECT_EQ(Rows(t, fields), before);
  EXPECT_EQ(db->GetTableNames(), std::vector<std::string>{"LC"});

  // A create that fails: logged, nothing lost.
  t.ReadAdvDefs();
  // An index over a field that does not exist fails at the create step. That failure is logged and
  // returns false instead of throwing.
  t.AdvIndexDefs[0].Fields = "Missing";
  log.clear();
  EXPECT_FALSE(t.RestructureTable(log));
  EXPECT_NE(log.find("Error restructuring table. Cannot create table due to error: Cannot find index field"),
            std::string::npos)
      << log;
  EXPECT_EQ(Rows(t, fields), before);
  EXPECT_EQ(db->GetTableNames(), std::vector<std::string>{"LC"});

  // In a transaction nothing is renamed at all.
  db->Open();
  db->StartTransaction();
  t.ReadAdvDefs();
  // A restructure inside a transaction is refused before anything is renamed, so the table stays
  // as it was after Rollback.
  EXPECT_EQ(orbtest::CodeOf([&] { t.RestructureTable(log); }), 20182);
  db->Rollback();
  EXPECT_EQ(Rows(t, fields), before);
}

TEST(TableCopyNames, AParkingNameIsDrawnAgainWhileTaken) {
  // The first draw, 5, names a taken table and is drawn again. The repeat of 5 is still taken. The
  // third draw, 1000007, gives the suffix 7, so a draw is reduced before it becomes the suffix.
  std::vector<uint32_t> draws = {5, 5, 1000007};
  size_t next = 0;
  const auto name = FreeName(
      "OLD_LC_", [](const std::string& n) { return n == "OLD_LC_5"; }, [&] { return draws.at(next++); });
  EXPECT_EQ(name, "OLD_LC_7");
  // Each taken name costs exactly one extra draw, so three draws are used in all.
  EXPECT_EQ(next, 3u);
}

TEST_F(TableCopy, RenameFieldAndIndexCommands) {
  TORBTable t;
  Bind(t, "LC");
  t.RenameField("Count", "Amount");
  EXPECT_EQ(Rows(t, {"Amount"}).size(), static_cast<size_t>(kRows));
  // An empty index name and an empty field list fail with separate codes.
  EXPECT_EQ(orbtest::CodeOf([&] { t.AddIndex("", "Service"); }), 20046);
  EXPECT_EQ(orbtest::CodeOf([&] { t.AddIndex("X", ""); }), 20047);
  // The two extra arguments come back as DescFields and CaseInsFields, as the checks below show.
  t.AddIndex("AmountD", "Amount;Service", 0, "Amount", "Service");
  t.ReadAdvDefs();
  const auto ix = std::find_if(t.AdvIndexDefs.begin(), t.AdvIndexDefs.end(),
                               [](const TORBAdvIndexDef& d) { return d.Name == "AmountD"; });
  ASSERT_NE(ix, t.AdvIndexDefs.end());
  EXPECT_EQ(ix->DescFields, "Amount");
  EXPECT_EQ(ix->CaseInsFields, "Service");
  db->Open();
  db->StartTransaction();
  // Renaming a field, adding an index and deleting an index each have their own refusal code
  // inside a transaction.
  EXPECT_EQ(orbtest::CodeOf([&] { t.RenameField("Amount", "Count"); }), 20179);
  EXPECT_EQ(orbtest::CodeOf([&] { t.AddIndex("Y", "Service"); }), 20175);
  EXPECT_EQ(orbtest::CodeOf([&] { t.DeleteIndex("AmountD"); }), 20177);
  db->Rollback();
  t.DeleteIndex("AmountD");
  t.ReadAdvDefs();
  // After the rollback the delete succeeds, leaving only ServiceI.
  EXPECT_EQ(t.AdvIndexDefs.size(), 1u);
}

}  // namespace
