// The database and session components, the UI port and the wait window.
#include <gtest/gtest.h>

#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBUIPort.h"
#include "storage/ORBKeyDerivation.h"
#include "TestSupport.h"

using namespace orb;
using orbtest::TempDir;

namespace {

// Records what the engine asked and answers as scripted.
struct ScriptedUI : TORBUIPort {
  std::vector<std::string> log;
  std::string passwordToGive;
  // Counts down on each prompt: with 1, the first call sees 1, drops it to 0 and hands over
  // passwordToGive; the next call sees 0 and refuses. Every call is logged, whether answered or
  // refused.
  int passwordAnswers = 0;
  bool abort = false;
  bool AskPassword(const std::string& db, std::string& password) override {
    log.push_back("password " + db);
    if (passwordAnswers-- <= 0) return false;
    password = passwordToGive;
    return true;
  }
  void ShowWait(const std::string& caption) override { log.push_back("show " + caption); }
  void UpdateWait(int percent) override { log.push_back("update " + std::to_string(percent)); }
  void HideWait() override { log.push_back("hide"); }
  bool WaitAborted() override { return abort; }
};

// Installs the scripted port for one scope and resets it to nullptr when the scope ends, so no
// later test reaches a destroyed ScriptedUI.
struct UIScope {
  explicit UIScope(TORBUIPort& ui) { SetORBUIPort(&ui); }
  ~UIScope() { SetORBUIPort(nullptr); }
};

class DatabaseComponent : public ::testing::Test {
 protected:
  // Each test starts from a new file in its own temporary directory, created under the password
  // "secret" by a separate component named "maker".
  void SetUp() override {
    file = dir.file("v.orb");
    TORBDatabase maker;
    maker.SetDatabaseName("maker");
    maker.SetDatabaseFileName(file);
    maker.Password = "secret";
    maker.CreateDatabase();
  }
  // Returns a component that is not yet opened. Names must differ among live components, and case
  // does not count: "DB" clashes with "db".
  std::unique_ptr<TORBDatabase> Make(const std::string& name, const std::string& password) {
    auto d = std::make_unique<TORBDatabase>();
    d->SetDatabaseName(name);
    d->SetDatabaseFileName(file);
    d->Password = password;
    return d;
  }
  TempDir dir;
  std::string file;
};

// With no handler, no UI port and a wrong password, Open raises 30445, leaves the component
// unconnected and writes nothing to the file.
TEST_F(DatabaseComponent, AWrongPasswordFailsHeadlessAndLeavesTheFileAsItWas) {
  const std::vector<uint8_t> before = orbtest::ReadFile(file);
  auto db = Make("db", "wrong");
  EXPECT_EQ(orbtest::MessageOf([&] { db->Open(); }),
            "Cannot open database because incorrect password - Native error: 30445");
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(orbtest::ReadFile(file), before);
}

TEST_F(DatabaseComponent, AWrongPasswordIsAskedForAgainThroughTheHandlerOrThePrompt) {
  auto viaHandler = Make("a", "wrong");
  int asked = 0;
  // The handler runs once per refused password. The first round sets another wrong one and the
  // second sets "secret", so asked ends at 2; cont = true asks for another try.
  viaHandler->OnPassword = [&](TORBDatabase& d, bool& cont) {
    ++asked;
    d.Password = asked == 1 ? "still wrong" : "secret";
    cont = true;
  };
  viaHandler->Open();
  EXPECT_EQ(asked, 2);
  viaHandler->Close();

  ScriptedUI ui;
  UIScope scope(ui);
  ui.passwordToGive = "secret";
  // One answer, so the prompt is used once and the log holds a single entry.
  ui.passwordAnswers = 1;
  auto viaPrompt = Make("b", "wrong");
  viaPrompt->Open();
  EXPECT_TRUE(viaPrompt->Connected());
  EXPECT_EQ(ui.log, std::vector<std::string>{"password b"});
  viaPrompt->Close();
  // Silent databases never prompt.
  auto silent = Make("c", "wrong");
  // SilentMode skips the prompt, so the log still holds only the entry from the prompted open.
  silent->SilentMode = true;
  EXPECT_EQ(orbtest::CodeOf([&] { silent->Open(); }), 30445);
  EXPECT_EQ(ui.log.size(), 1u);
}

TEST_F(DatabaseComponent, TwoComponentsOnOneFileShareItUnlessThePasswordDiffers) {
  auto a = Make("a", "secret");
  auto b = Make("b", "other");
  a->Open();
  // While a holds the file open, a different password gives 32002 instead of 30445; once the
  // password matches, b shares the open file.
  EXPECT_EQ(orbtest::MessageOf([&] { b->Open(); }), "Database password is invalid. - Native error: 32002");
  b->Password = "secret";
  b->Open();
  EXPECT_TRUE(a->Connected() && b->Connected());
  // A connected component refuses a new name.
  EXPECT_EQ(orbtest::MessageOf([&] { a->SetDatabaseName("B"); }), "Cannot perform this operation on an open database");
}

// An Argon2id file: its key is derived once by the first connection; the
// others, their tables and cursors are checked against a keyed hash and use
// that key. The component learns the file's setting when it opens.
TEST_F(DatabaseComponent, FurtherConnectionsToAnOpenFileNeverDeriveAgain) {
  const std::string argon = dir.file("a.orb");
  const TORBKdfSetting small{TORBKdf::Argon2id, 64, 1};
  {
    TORBDatabase maker;
    maker.SetDatabaseName("amaker");
    maker.SetDatabaseFileName(argon);
    maker.Password = "secret";
    maker.CipherID = 4;
    maker.Kdf = small;
    maker.CreateDatabase();
  }
  auto a = Make("a", "secret");
  a->SetDatabaseFileName(argon);
  // DerivedCount is global and keeps growing across tests, so the test compares against the value
  // read here.
  const uint64_t before = TORBDerivedKey::DerivedCount();
  a->Open();
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 1);
  // Make set neither a derivation nor a cipher; both come from the file when it opens.
  EXPECT_EQ(a->Kdf, small);
  EXPECT_EQ(a->CipherID, 4);
  TORBTable t;
  t.SetDatabaseName("a");
  t.SetTableName("T");
  t.FieldDefs().Add("S", TFieldType::ftString, 20);
  t.CreateTable();
  t.Open();
  t.Append();
  t.FieldByName("S").SetAsString("kept");
  t.Post();
  auto b = Make("b", "other");
  b->SetDatabaseFileName(argon);
  // The later check that the count is still before + 1 covers this refused attempt as well as b's
  // successful open.
  EXPECT_EQ(orbtest::CodeOf([&] { b->Open(); }), 32002);
  b->Password = "secret";
  b->Open();
  TORBTable u;
  u.SetDatabaseName("b");
  u.SetTableName("T");
  u.Open();
  EXPECT_EQ(u.FieldByName("S").AsString(), "kept");
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 1);
  u.Close();
  t.Close();
  a->Close();
  b->Close();
  // A new open of the closed file derives again, and only once.
  a->Open();
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 2);
}

TEST_F(DatabaseComponent, StateErrorsAndTableExistsOpening) {
  auto db = Make("db", "secret");
  // State is checked before anything else, so a closed database gives this message without being
  // opened.
  EXPECT_EQ(orbtest::MessageOf([&] { db->StartTransaction(); }), "Cannot perform this operation on a closed database");
  EXPECT_FALSE(db->TableExists("LC"));
  EXPECT_TRUE(db->Connected());  // TableExists opened it and it stays open
  db->Close();
  // GetTableNames on a closed component opens it only for the call, which is why Connected is
  // false afterwards.
  EXPECT_TRUE(db->GetTableNames().empty());
  EXPECT_FALSE(db->Connected());  // opened and closed around the call
  auto other = std::make_unique<TORBDatabase>();
  EXPECT_EQ(orbtest::MessageOf([&] { other->SetDatabaseName("DB"); }), "Duplicate database name 'DB'");
  EXPECT_EQ(orbtest::MessageOf([&] { other->Open(); }), "Database name missing");
  other->SetDatabaseName("missing");
  other->SetDatabaseFileName(dir.file("none.orb"));
  // A file that does not exist gives 32001.
  EXPECT_EQ(orbtest::CodeOf([&] { other->Open(); }), 32001);
  db->Open();
  db->StartTransaction();
  // A second StartTransaction inside an open transaction raises 32005.
  EXPECT_EQ(orbtest::CodeOf([&] { db->StartTransaction(); }), 32005);
  db->Rollback();
}

TEST(SessionComponent, NamesAndDatabasesMadeOnDemand) {
  TORBSession s("Work");
  // Session names are matched without regard to case, and an empty name yields the default
  // session.
  EXPECT_EQ(FindSession("work"), &s);
  EXPECT_EQ(FindSession(""), &DefaultSession());
  EXPECT_EQ(DefaultSession().SessionName(), "Default");
  EXPECT_EQ(orbtest::MessageOf([&] { TORBSession dup("WORK"); }), "Duplicate session name 'WORK'");
  EXPECT_EQ(orbtest::MessageOf([&] { GetSession("nope"); }), "Invalid session name 'nope'");
  s.KeepConnections = false;
  // "memory" gives a temporary database. Opening it twice returns the same object, and it stays
  // findable until CloseDatabase has been called as often as OpenDatabase.
  TORBDatabase& mem = s.OpenDatabase("memory");
  EXPECT_TRUE(mem.Temporary && mem.Connected());
  EXPECT_EQ(&s.OpenDatabase("MEMORY"), &mem);
  s.CloseDatabase(mem);
  EXPECT_NE(s.FindDatabase("MEMORY"), nullptr);
  s.CloseDatabase(mem);
  EXPECT_EQ(s.FindDatabase("MEMORY"), nullptr);  // the last user let it go
  // An active session cannot be renamed; SetActive(false) must come first.
  EXPECT_EQ(orbtest::MessageOf([&] { s.SetSessionName("x"); }), "Cannot perform this operation on an active session");
  s.SetActive(false);
  s.SetSessionName("x");
  EXPECT_EQ(FindSession("X"), &s);
}

TEST(WaitWindow, AppearsOnlyForLongJobsThatAreNotNearlyDone) {
  ScriptedUI ui;
  UIScope scope(ui);
  struct Case {
    const char* What;
    std::vector<std::pair<int64_t, int>> Steps;  // (ms since start, percent)
    bool Silent;
    std::vector<std::string> Expected;
  };
  // Starting at 1000: the short job's last step is at 499 ms, so nothing is shown. The long job
  // shows at its 500 ms step with 20% and logs each later percent. 51% at the first step past 500
  // ms is never shown. A silent window shows nothing.
  const std::vector<Case> cases = {
      {"short job", {{100, 30}, {499, 90}}, false, {}},
      {"long job", {{200, 10}, {500, 20}, {900, 70}}, false, {"show Job", "update 20", "update 70", "hide"}},
      {"more than half done at 500 ms", {{600, 51}, {800, 80}}, false, {}},
      {"silent", {{600, 10}}, true, {}},
  };
  for (const Case& c : cases) {
    ui.log.clear();
    int64_t now = 1000;
    {
      // The clock reads now by reference, so each step's assignment moves the window's time.
      TORBWaitWindow w("Job", c.Silent, [&] { return now; });
      for (auto [at, percent] : c.Steps) {
        now = 1000 + at;
        EXPECT_TRUE(w.Progress(percent)) << c.What;
      }
    }
    // "hide" is logged when the window is destroyed, so the log is compared only after the inner
    // block has ended.
    EXPECT_EQ(ui.log, c.Expected) << c.What;
  }
  // Abort turns the job's Continue off.
  int64_t now = 0;
  // At 700 ms with 5% the window is shown, and once the port reports an abort, Progress returns
  // false.
  TORBWaitWindow w("Job", false, [&] { return now; });
  now = 700;
  ui.abort = true;
  EXPECT_FALSE(w.Progress(5));
}

}  // namespace
