// The generator and its picture rows, backups, compaction and repair.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultGenerator.h"
#include "orb/ORBUIPort.h"

using namespace passvlt;
using namespace orb;
namespace fs = std::filesystem;

namespace {

// Each test starts from a freshly created one-password vault in folder "v", already started, with
// the message list cleared.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override { Make(dir.file("v")); }
  // One ledger creates the vault and a second starts it, so v is always the one that passed
  // FormCreate.
  void Make(const std::string& folder) {
    ui.newVault = TVaultUI::TNewVault{"program", "program", "Q", "A", 30};
    ASSERT_TRUE(std::make_unique<TKeyLedger>(ui, platform, folder)->CreateVault());
    ui.passwords = {"program"};
    v = std::make_unique<TKeyLedger>(ui, platform, folder);
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    ui.messages.clear();
  }
  void AddRecords(int n) {
    // All n records go in under one transaction on PWTab, committed once at the end.
    v->PWTab.StartTransaction();
    for (int i = 0; i < n; ++i) {
      v->PWT.Append();
      v->PWT.FieldByName("Service").SetAsString("service " + std::to_string(1000 + i));
      // The 200-character descriptions give each record bulk, which the compaction test relies on
      // to see the file shrink.
      v->PWT.FieldByName("Description").SetAsString(std::string(200, char('a' + i % 26)));
      v->PWT.Post();
    }
    v->PWTab.Commit();
  }
  // The vault as the next start finds it, under the program password.
  void Reopen() {
    // The old ledger is dropped before a new one starts on the same folder.
    v.reset();
    ui.passwords = {"program"};
    v = std::make_unique<TKeyLedger>(ui, platform, dir.file("v"));
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  }
  std::vector<std::string> Services() {
    std::vector<std::string> out;
    // Walks First to Eof in the table's current order, so two lists are equal only if both order
    // and content match.
    for (v->PWT.First(); !v->PWT.Eof(); v->PWT.Next()) out.push_back(v->PWT.FieldByName("Service").AsString());
    return out;
  }
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedger> v;
};

TEST(Generator, EveryLengthAndOptionKeepsTheRules) {
  // The 31 printable symbols allowed; the apostrophe is left out, and a check below keeps it out
  // of every password.
  const std::string symbols = "!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~";
  // 7 lengths × 2 × 2 options × 100 rounds: 2800 passwords checked.
  for (int length : {1, 2, 8, 12, 16, 24, 45})
    for (bool sym : {false, true})
      for (bool num : {false, true})
        for (int round = 0; round < 100; ++round) {
          const std::string p = GeneratePassword(length, sym, num);
          ASSERT_EQ(p.size(), static_cast<size_t>(length));
          for (size_t i = 0; i < p.size(); ++i) {
            const char c = p[i];
            const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
            const bool symbol = symbols.find(c) != std::string::npos;
            ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(c)) || digit || symbol) << p;
            ASSERT_NE(c, '\'');
            ASSERT_FALSE(digit && !num) << p;
            ASSERT_FALSE(symbol && !sym) << p;
            if (i == 0 || i + 1 == p.size()) {
              // At either end, a digit may only be '0' and a symbol only '!'.
              ASSERT_TRUE(!(digit && c != '0') && !(symbol && c != '!')) << p;
            }
          }
        }
}

TEST(Generator, InnerCharactersAreUniform) {
  // Inner positions draw evenly from the 93 allowed characters.
  std::map<char, int> counts;
  int total = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string p = GeneratePassword(24, true, true);
    // Only positions 1 to length−2 are counted: 4000 passwords × 22 inner characters = 88000
    // draws.
    for (size_t i = 1; i + 1 < p.size(); ++i, ++total) ++counts[p[i]];
  }
  // 52 letters, 10 digits and the 31 symbols make the 93 characters; every one must turn up.
  ASSERT_EQ(counts.size(), 93u);
  // Expected count per character: 88000 / 93 ≈ 946.2.
  const double expected = static_cast<double>(total) / 93;
  double chi = 0;
  for (const auto& [c, n] : counts) chi += (n - expected) * (n - expected) / expected;
  // 92 degrees of freedom: 200 is far beyond any honest draw (p < 1e-9).
  EXPECT_LT(chi, 200.0);
}

TEST_F(Maintenance, GenerateFillsTenUnkeptRowsAndAPictureChoiceDatesTheClickedRow) {
  // The picture rows the first run brought, with one kept 12-character password.
  ASSERT_TRUE(v->State.PictureTableExists);
  // QVT.RecNo is 1-based and the twelve vector is 0-based, so RecNo(2) below is twelve[1].
  ASSERT_GE(v->QVT.RecordCount(), 15);
  v->QVT.RecNo(2);
  v->QVT.Edit();
  v->QVT.FieldByName("SPW2").SetAsBoolean(true);
  v->QVT.Post();
  // Rows 1 to 11 get a new 12-character TPW2, except row 2 flagged by SPW2. That makes ten rows,
  // and rows 12 to 15 stay blank.
  v->Generate8PWSClick(12, false, true);
  std::vector<std::string> twelve;
  for (v->QVT.First(); !v->QVT.Eof(); v->QVT.Next()) twelve.push_back(v->QVT.FieldByName("TPW2").AsString());
  EXPECT_EQ(twelve[1], "");  // kept
  for (int i : {0, 2, 10}) EXPECT_EQ(twelve[static_cast<size_t>(i)].size(), 12u) << i;
  for (int i : {11, 12, 13, 14}) EXPECT_EQ(twelve[static_cast<size_t>(i)], "") << i;
  // The 8-character run fills TPW1 even in row 2, since the SPW2 flag holds only for the
  // 12-character column.
  v->Generate8PWSClick(8, false, false);
  v->QVT.RecNo(2);
  EXPECT_EQ(v->QVT.FieldByName("TPW1").AsString().size(), 8u);  // the keep flag was for 12

  AddRecords(1);
  v->PWT.First();
  v->QVT.RecNo(1);
  // DBImageClick(12, 3) copies row 3's 12-character password (twelve[2]) into the current record's
  // Password, though QVT stood on row 1.
  v->DBImageClick(12, 3);
  const std::string chosen = v->PWT.FieldByName("Password").AsString();
  EXPECT_EQ(chosen, twelve[2]);
  v->QVTSelect.RecNo(3);
  // The date PD2 lands on the clicked row 3 in QVTSelect, not on row 1 where QVT stood.
  EXPECT_EQ(v->QVTSelect.FieldByName("PD2").AsDateTime(), platform.today);
  v->QVT.Refresh();
  v->QVT.RecNo(1);
  EXPECT_TRUE(v->QVT.FieldByName("PD2").IsNull());
  // FindGeneratedLength finds the password among the picture rows, reports its column's length and
  // moves QVT to the row it came from.
  EXPECT_EQ(v->FindGeneratedLength(chosen), "12");
  EXPECT_EQ(v->QVT.RecNo(), 3);
  EXPECT_EQ(v->FindGeneratedLength("not generated"), "");
}

TEST_F(Maintenance, BackupsRotateThroughThreeReplacingTheOldest) {
  const std::string store = v->State.DataStorePath;
  const auto bk = [&](int n) { return TKeyLedger::BackupName(store, n); };
  // The backup name inserts BK and the slot number before the store's extension.
  EXPECT_EQ(bk(2), dir.file("v") + "/VLTstore/DOZivevDBK2.orb");
  // Three backups fill slots 1, 2 and 3 in order.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(v->AutoBackupButtonClick());
    EXPECT_EQ(ui.messages.back(), "PassVLT data store " + store + " has been backed-up as " + bk(n) + ".");
  }
  // Equal times: the lowest number goes; never a fourth file.
  const auto now = fs::file_time_type::clock::now();
  // With all three times equal, the tie goes to slot 1.
  for (int n = 1; n <= 3; ++n) fs::last_write_time(bk(n), now);
  ASSERT_TRUE(v->AutoBackupButtonClick());
  EXPECT_EQ(ui.messages.back(), "PassVLT data store " + store + " has been backed-up as " + bk(1) + ".");
  EXPECT_FALSE(fs::exists(bk(4)));
  // Otherwise the oldest.
  fs::last_write_time(bk(1), now);
  // Slot 2 is now the oldest, at three hours, so it is replaced and then matches the store byte
  // for byte.
  fs::last_write_time(bk(2), now - std::chrono::hours(3));
  fs::last_write_time(bk(3), now - std::chrono::hours(1));
  ASSERT_TRUE(v->AutoBackupButtonClick());
  EXPECT_EQ(ui.messages.back(), "PassVLT data store " + store + " has been backed-up as " + bk(2) + ".");
  EXPECT_EQ(orbtest::ReadFile(bk(2)), orbtest::ReadFile(store));
  // A missing one is refilled first.
  fs::remove(bk(3));
  // A missing slot is refilled before any existing one is replaced.
  ASSERT_TRUE(v->AutoBackupButtonClick());
  EXPECT_TRUE(fs::exists(bk(3)));
  EXPECT_TRUE(v->lcAdminD.Active());  // back on the admin file

  // A copy that cannot land keeps the old backups and says why.
  fs::remove(bk(1));
  // A folder in place of slot 1, made the oldest, so the backup aims at it and the copy cannot
  // land.
  fs::create_directory(bk(1));
  fs::last_write_time(bk(1), now - std::chrono::hours(9));
  const auto second = orbtest::ReadFile(bk(2));
  EXPECT_FALSE(v->AutoBackupButtonClick());
  EXPECT_EQ(ui.messages.back().rfind("The data store was not backed up: Cannot replace ", 0), 0u) << ui.messages.back();
  EXPECT_EQ(orbtest::ReadFile(bk(2)), second);
  // No ".part" is left beside it, and slot 2 is untouched.
  EXPECT_FALSE(fs::exists(bk(1) + ".part"));
}

TEST_F(Maintenance, ABackupInAFolderWithADotLandsBesideTheStore) {
  v.reset();
  // The dot is in a parent folder's name.
  Make(dir.file("j.doe/vault"));
  ASSERT_TRUE(v->AutoBackupButtonClick());
  EXPECT_TRUE(fs::exists(dir.file("j.doe/vault/VLTstore/DOZivevDBK1.orb")));
}

TEST_F(Maintenance, CompactShrinksTheStoreAndAFailureLeavesItAsItWas) {
  AddRecords(1000);
  v->PWTab.StartTransaction();
  for (int i = 0; i < 500; ++i) {
    v->PWT.First();
    // Deleting at position i each time removes every second record. After record 0 goes, record 2
    // sits at position 1, then record 4 at position 2, leaving the 500 odd-numbered ones.
    v->PWT.MoveBy(i);  // every second record
    v->PWT.Delete();
  }
  v->PWTab.Commit();
  const std::vector<std::string> before = Services();
  ASSERT_EQ(before.size(), 500u);
  const std::string store = v->State.DataStorePath;
  const auto size = fs::file_size(store);
  ASSERT_TRUE(v->CompactRepairDatabaseClick());
  EXPECT_EQ(ui.messages.back(), "PassVLT data store " + store + " has been compacted.");
  // Compaction must shrink the file.
  EXPECT_LT(fs::file_size(store), size);
  Reopen();
  EXPECT_EQ(Services(), before);

  // A leftover from an interrupted rebuild stops the next one: nothing changes.
  const auto bytes = orbtest::ReadFile(store);
  // A leftover .tmp beside the store blocks compaction; the error names it, and the store bytes
  // stay the same.
  orbtest::WriteFile(store + ".tmp", {1, 2, 3});
  EXPECT_FALSE(v->CompactRepairDatabaseClick());
  EXPECT_NE(ui.messages.back().find(".tmp"), std::string::npos) << ui.messages.back();
  EXPECT_EQ(orbtest::ReadFile(store), bytes);
}

// The engine's wait window as the window layer implements it: shown, moved on,
// hidden; WaitAborted once `abortAfter` updates have gone by.
struct TWaitPort : orb::TORBUIPort {
  std::vector<std::string> shown;
  int updates = 0, hides = 0, abortAfter = -1;
  void ShowWait(const std::string& caption) override { shown.push_back(caption); }
  void UpdateWait(int) override { ++updates; }
  void HideWait() override { ++hides; }
  // With abortAfter 0, the abort is seen once the first update has arrived; −1 never aborts.
  bool WaitAborted() override { return abortAfter >= 0 && updates > abortAfter; }
};

struct TPortScope {
  explicit TPortScope(orb::TORBUIPort* port) { orb::SetORBUIPort(port); }
  // Clearing the port on destruction leaves none installed for later tests. Declared after the
  // port, the scope is destroyed first, so the engine never holds a destroyed port.
  ~TPortScope() { orb::SetORBUIPort(nullptr); }
};

TEST_F(Maintenance, LongRebuildsShowTheWaitWindowAndItsAbortLeavesTheFilesAsTheyWere) {
  AddRecords(300);
  const std::vector<std::string> before = Services();
  TWaitPort port;
  TPortScope scope(&port);
  platform.clockStep = 1000;  // every job is already "long" at its first report

  // The abort after the first update stops compaction: the window is shown and hidden once, and
  // the records come back unchanged.
  port.abortAfter = 0;
  EXPECT_FALSE(v->CompactRepairDatabaseClick());
  EXPECT_EQ(port.shown, std::vector<std::string>{"Repairing Database..."});
  EXPECT_EQ(port.hides, 1);
  EXPECT_NE(ui.messages.back().find("was not compacted; it is as it was."), std::string::npos) << ui.messages.back();
  Reopen();
  EXPECT_EQ(Services(), before);

  // Assigning a fresh value resets the counters while the scope keeps pointing at the same object.
  port = TWaitPort{};
  port.abortAfter = 0;
  // An aborted password change leaves the old program password working, as Reopen shows.
  EXPECT_FALSE(v->ChangePasswordButtonClick("new program", ""));
  EXPECT_EQ(port.shown, std::vector<std::string>{"Changing Database Password..."});
  EXPECT_EQ(ui.messages.back(), "The passwords were not changed: the change was stopped before it finished.");
  Reopen();
  EXPECT_EQ(Services(), before);

  port = TWaitPort{};
  // Without an abort the rebuild completes after more than one update.
  ASSERT_TRUE(v->CompactRepairDatabaseClick());
  EXPECT_EQ(port.shown, std::vector<std::string>{"Repairing Database..."});
  EXPECT_GT(port.updates, 1);
  EXPECT_EQ(port.hides, 1);
  Reopen();
  EXPECT_EQ(Services(), before);
}

}  // namespace
