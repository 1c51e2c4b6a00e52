// The vault's start-up, stores and passwords, driven through scripted ports.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "orb/ORBExcept.h"

using namespace passvlt;
using namespace orb;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary folder, scripted UI and fake platform. The queues in ui
// (passwords, answers) and its recorded prompts and messages outlive any one ledger, so a test can
// script a start, drop the ledger and start again against the same files.
class Vault : public ::testing::Test {
 protected:
  // All paths hang off the temporary folder. The admin file sits directly in "vault", and the
  // default store is a file of the same name inside its VLTstore subfolder, which is what
  // EDBLocation holds after the first run.
  std::string Folder() const { return dir.file("vault"); }
  std::string Admin() const { return Folder() + "/DOZivevD.orb"; }
  std::string Store() const { return Folder() + "/VLTstore/DOZivevD.orb"; }
  // A new ledger on every call, so each FormCreate here is a separate start against the same
  // files.
  std::unique_ptr<TKeyLedger> Ledger() { return std::make_unique<TKeyLedger>(ui, platform, Folder()); }
  // A vault made by the first run, with or without a separate data password.
  void Init(const std::string& data = "") {
    // With no data password, the program password keys both files; the final 30 is what
    // State.DaysReset reports after a start.
    ui.newVault = TVaultUI::TNewVault{"program", data.empty() ? "program" : data, "Pet?", "Rex", 30};
    ASSERT_TRUE(Ledger()->CreateVault());
    // Clearing here lets each test compare only the messages its own steps produce.
    ui.messages.clear();
  }
  // Whether the file opens with this password.
  static bool Opens(const std::string& file, const std::string& password) {
    // The probe goes straight to the engine rather than through the ledger, so it shows what the
    // file on disk accepts.
    TORBDatabase db;
    // The static counter gives every probe a database name not used before in the run, whichever
    // test opens it.
    db.SetDatabaseName("probe" + std::to_string(serial++));
    db.SetDatabaseFileName(file);
    db.Password = password;
    db.SilentMode = true;
    try {
      db.Open();
    } catch (const EORBException&) {
      // A wrong password surfaces as EORBException from Open and becomes false; any other
      // exception still propagates and fails the test.
      return false;
    }
    return true;
  }
  // The adminlc field of a file.
  static std::string AdminField(const std::string& file, const std::string& password, const std::string& field) {
    TORBDatabase db;
    db.SetDatabaseName("probe" + std::to_string(serial++));
    db.SetDatabaseFileName(file);
    db.Password = password;
    db.SilentMode = true;
    TORBTable t;
    // The table is tied to the probe database by its name, so it reads the file and password set
    // above.
    t.SetDatabaseName(db.DatabaseName());
    t.SetTableName("adminlc");
    t.Open();
    // Returns the field of the record the freshly opened table stands on, as text; tests compare
    // it with "" where the field must be blank.
    return t.FieldByName(field).AsString();
  }
  // inline static: one counter shared by every test in the program.
  static inline int serial = 0;
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
};

TEST_F(Vault, FirstRunMakesBothFilesAndStartsWithoutQuestions) {
  Init("data");
  // The three probes show the files are keyed apart: the admin file opens with the program
  // password, and the store opens only with the data password.
  EXPECT_TRUE(Opens(Admin(), "program"));
  EXPECT_FALSE(Opens(Store(), "program"));
  EXPECT_TRUE(Opens(Store(), "data"));
  // The store carries neither the program password nor the control answer.
  EXPECT_EQ(AdminField(Store(), "data", "adPassword"), "");
  EXPECT_EQ(AdminField(Store(), "data", "EDBPassword"), "");
  // Misc2 holds the known machine ids, each followed by a colon; after the first run it names only
  // the creating machine.
  EXPECT_EQ(AdminField(Admin(), "program", "Misc2"), "ABCD-0001:");
  EXPECT_EQ(AdminField(Admin(), "program", "EDBLocation"), Store());

  // Passwords are consumed in the order they are asked: the program password for the admin file
  // first, then the data password for the store, as the recorded prompts show.
  ui.passwords = {"program", "data"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  EXPECT_EQ(ui.prompts, (std::vector<std::string>{" Program access PASSWORD: " + Folder(), " Data access for: " + Store()}));
  EXPECT_TRUE(v->PWT.Active());
  EXPECT_EQ(v->State.DaysReset, 30);
  EXPECT_TRUE(v->State.StartupDone);
  // A start with everything in place shows no message at all.
  EXPECT_EQ(ui.messages, std::vector<std::string>{});

  // With one password for both files it is asked once.
  v.reset();
  // remove_all clears both files, so Init can make a one-password vault in the same folder.
  fs::remove_all(Folder());
  Init();
  ui.prompts.clear();
  ui.passwords = {"program"};
  ASSERT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Ready);
  // Because the store opens with the program password, the second prompt is skipped.
  EXPECT_EQ(ui.prompts.size(), 1u);
  // No vault: the caller offers the first run.
  EXPECT_EQ(std::make_unique<TKeyLedger>(ui, platform, dir.file("none"))->FormCreate(), TKeyLedger::TStartup::NoVault);
  // An empty program password would leave the vault unencrypted.
  ui.newVault = TVaultUI::TNewVault{"  ", "", "Q", "A", 30};
  // The refused vault also leaves no admin file behind.
  EXPECT_FALSE(std::make_unique<TKeyLedger>(ui, platform, dir.file("other"))->CreateVault());
  EXPECT_FALSE(fs::exists(dir.file("other") + "/DOZivevD.orb"));
}

TEST_F(Vault, AWrongProgramPasswordMayBeTypedThreeTimesAndChangesNothing) {
  Init();
  const auto before = orbtest::ReadFile(Admin());
  // Three wrong entries use up the attempts, and each refusal shows the engine's message once. The
  // byte comparison afterwards proves the failed opens wrote nothing.
  ui.passwords = {"nope", "still", "never"};
  EXPECT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Failed);
  ASSERT_EQ(ui.messages.size(), 3u);
  for (const std::string& m : ui.messages)
    EXPECT_EQ(m, "Cannot open database because incorrect password - Native error: 30445");
  EXPECT_EQ(orbtest::ReadFile(Admin()), before);
  // The second try may be right; Abort ends at once.
  ui.messages.clear();
  // Only the first entry is wrong, so the second is consumed and the start succeeds.
  ui.passwords = {"nope", "program"};
  EXPECT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Ready);
  // std::nullopt in the queue plays the user pressing Abort at the password prompt.
  ui.passwords = {std::nullopt};
  auto v = Ledger();
  EXPECT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ended);
  EXPECT_TRUE(v->Ended());
}

TEST_F(Vault, AnUnfamiliarComputerMustAnswerTheControlQuestion) {
  Init();
  struct Case {
    std::string id;
    std::optional<std::string> answer;
    TKeyLedger::TStartup result;
  };
  // The cases run in order against one vault. The two failures leave 0000-0002 unknown, and the
  // right answer then records it. In the last case the queued std::nullopt is never read, because
  // no question is put.
  const std::vector<Case> cases = {
      {"0000-0002", std::string("Dog"), TKeyLedger::TStartup::Ended},  // wrong
      {"0000-0002", std::nullopt, TKeyLedger::TStartup::Ended},        // Abort
      {"0000-0002", std::string("Rex"), TKeyLedger::TStartup::Ready},
      {"0000-0003", std::string("Rex"), TKeyLedger::TStartup::Ready},
      {"0000-0004", std::string("Rex"), TKeyLedger::TStartup::Ready},
      {"0000-0002", std::nullopt, TKeyLedger::TStartup::Ready},  // known now: not asked
  };
  for (const Case& c : cases) {
    platform.id = c.id;
    ui.passwords = {"program"};
    ui.answers = {c.answer};
    EXPECT_EQ(Ledger()->FormCreate(), c.result) << c.id;
  }
  // Newest first, cut to the field's 36 characters: the first machine is gone.
  EXPECT_EQ(AdminField(Admin(), "program", "Misc2"), "0000-0004:0000-0003:0000-0002:ABCD-0");
  platform.id = "ABCD-0001";
  ui.passwords = {"program"};
  ui.answers = {std::string("Rex")};
  EXPECT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Ready);
  // The queued answer was consumed, so the question was put to the machine that was cut from the
  // list.
  EXPECT_TRUE(ui.answers.empty());  // asked again
}

TEST_F(Vault, AbortEndsEvenWhenTheStoredAnswerIsBlank) {
  // With a blank stored answer, an Abort (std::nullopt) must not pass as an empty reply that
  // matches; the start must still end.
  ui.newVault = TVaultUI::TNewVault{"program", "program", "", "", 30};
  ASSERT_TRUE(Ledger()->CreateVault());
  platform.id = "0000-0009";
  ui.passwords = {"program"};
  ui.answers = {std::nullopt};
  EXPECT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Ended);
  // Misc2 still lists only the first machine, so the aborted start recorded nothing.
  EXPECT_EQ(AdminField(Admin(), "program", "Misc2"), "ABCD-0001:");
}

TEST_F(Vault, TheDefaultStoreIsMadeOnceAndAnExistingOneIsAdopted) {
  Init();
  // A store with a record, and a location that says "NO FOLDER".
  {
    ui.passwords = {"program"};
    auto v = Ledger();
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    // A posted record lets the later start show that the existing store was opened, not recreated.
    v->PWT.Append();
    v->PWT.FieldByName("Service").SetAsString("bank");
    v->PWT.Post();
    v->OpenAdminFile();
    v->lcAdminD.Edit();
    // The location now names a path that does not exist, yet the next start must still find the
    // store in the default folder.
    v->lcAdminD.FieldByName("EDBLocation").SetAsString("C:\\NO FOLDER");
    v->lcAdminD.Post();
  }
  ui.passwords = {"program"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  // The start fell back to the default store path.
  EXPECT_EQ(v->State.DataStorePath, Store());
  EXPECT_EQ(v->PWT.RecordCount(), 1);  // kept, not overwritten
  EXPECT_EQ(ui.messages, std::vector<std::string>{});

  // No location and no store: a new one, with the first-run message.
  v->OpenAdminFile();
  v->lcAdminD.Edit();
  // With the location cleared and the store file removed below, there is nothing left to adopt.
  v->lcAdminD.FieldByName("EDBLocation").Clear();
  v->lcAdminD.Post();
  v.reset();
  fs::remove(Store());
  ui.passwords = {"program"};
  v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  ASSERT_EQ(ui.messages.size(), 1u);
  // Only the text up to the first CRLF is compared; anything after it is left unchecked.
  EXPECT_EQ(ui.messages[0].substr(0, ui.messages[0].find("\r\n")),
            "PassVLT is starting in the default datastore: " + Store() +
                ".  To create or select your own location, click ADMIN->SET LOCATION.  Thanks.");
  // The new store starts empty.
  EXPECT_EQ(v->PWT.RecordCount(), 0);
}

TEST_F(Vault, AMissingStoreIsNamedAndNeverReplacedByTheAdminFile) {
  Init();
  // A location under a usb subfolder that is never created.
  const std::string elsewhere = dir.file("usb/DOZivevD.orb");
  {
    ui.passwords = {"program"};
    auto v = Ledger();
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    v->OpenAdminFile();
    v->lcAdminD.Edit();
    v->lcAdminD.FieldByName("EDBLocation").SetAsString(elsewhere);
    v->lcAdminD.Post();
  }
  ui.passwords = {"program"};
  auto v = Ledger();
  // Unlike the cases above, a location naming a missing file is reported rather than swapped for
  // the default store.
  EXPECT_EQ(v->FormCreate(), TKeyLedger::TStartup::StoreMissing);
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Data store not found: " + elsewhere});
  // The record table is left closed while the store is missing.
  EXPECT_FALSE(v->PWT.Active());
  // It can be pointed back at a store from there.
  EXPECT_TRUE(v->AdoptLocation(Store()));
  // AdoptLocation writes the chosen path into the admin file.
  EXPECT_EQ(AdminField(Admin(), "program", "EDBLocation"), Store());
}

TEST_F(Vault, CreateNewStoreRefusesBadNamesAndExistingStores) {
  Init("data");
  ui.passwords = {"program", "data"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  // Each entry pairs a refused folder name with the one message it must produce. VLTstore is
  // refused because the default store already lives there.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.b", "The folder name you entered can not be used.  Please try again."},
      {"x@y", "The folder name you entered can not be used.  Please try again."},
      {"x", "Not a valid folder name"},
      {"", "Not a valid folder name"},
      {"VLTstore", "A data store already exists in " + Folder() + "/VLTstore.  Choose it with Select, or enter another "
                   "folder name."},
  };
  for (const auto& [name, message] : refused) {
    ui.messages.clear();
    // Each refusal returns false with exactly one message.
    EXPECT_FALSE(v->CreateNewDataStoreHereClick(Folder(), name)) << name;
    EXPECT_EQ(ui.messages, std::vector<std::string>{message}) << name;
  }
  ui.messages.clear();
  // Blanks and a hyphen are accepted in a folder name.
  ASSERT_TRUE(v->CreateNewDataStoreHereClick(Folder(), "my store-2"));
  const std::string made = Folder() + "/my store-2/DOZivevD.orb";
  EXPECT_EQ(v->State.DataStorePath, made);
  EXPECT_EQ(ui.messages.back(), "A new datastore has been created: " + made +
                                    "\r\nThe password and passphrase for the new datastore are the same as your "
                                    "current access settings.");
  // Keyed with the data password, as the message promises.
  EXPECT_TRUE(Opens(made, "data"));
  // Like the default store, the new one carries no program password.
  EXPECT_EQ(AdminField(made, "data", "adPassword"), "");
  EXPECT_EQ(AdminField(Admin(), "program", "EDBLocation"), made);
}

TEST_F(Vault, SetLocationTakesOnlyAStoreThatOpens) {
  Init();
  ui.passwords = {"program"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  v->OpenAdminFile();
  // Pointing the location at the admin file itself is refused with its own message.
  EXPECT_FALSE(v->SaveADMINRecordClick(Admin()));
  EXPECT_EQ(ui.messages.back(), "Incorrect E-DATABASE LOCATION. DOZivevD.orb file not at: " + Admin() +
                                    " or attempting to locate in work folder.");
  // A wildcard is taken as a literal path and so is not found.
  EXPECT_FALSE(v->SaveADMINRecordClick(Folder() + "/*.orb"));
  EXPECT_EQ(ui.messages.back(), "Data store not found: " + Folder() + "/*.orb");
  // A 176-character string is refused too.
  EXPECT_FALSE(v->SaveADMINRecordClick(std::string(176, 'x')));
  // A store under another password is asked for it.
  const std::string other = dir.file("other.orb");
  // A copy of the store is rekeyed through the engine directly, so it opens only with "elsewhere".
  fs::copy_file(Store(), other);
  {
    TORBDatabase db;
    db.SetDatabaseName("rekey");
    db.SetDatabaseFileName(other);
    db.Password = "program";
    db.SilentMode = true;
    std::string log;
    db.ChangePassword("elsewhere", log);
  }
  // The first entry fails and is asked again; the second opens the copy and is accepted.
  ui.passwords = {"wrong", "elsewhere"};
  EXPECT_TRUE(v->SaveADMINRecordClick(other));
  EXPECT_EQ(v->State.DataStorePath, other);
  EXPECT_EQ(v->State.DataPassword, "elsewhere");
  // The admin file records the new store's password as PW1, while its own adPassword stays as it
  // was.
  EXPECT_EQ(AdminField(Admin(), "program", "PW1"), "elsewhere");
  EXPECT_EQ(AdminField(Admin(), "program", "adPassword"), "program");
}

TEST_F(Vault, ChangePasswordRekeysBothFilesAndSavesTheTrimmedText) {
  Init("data");
  ui.passwords = {"program", "data"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  const auto admin = orbtest::ReadFile(Admin());
  // A blank password and a 66-character one are each refused with one message. The admin bytes
  // compared after the loop show neither touched the file.
  for (const std::string& bad : {std::string("   "), std::string(66, 'p')}) {
    ui.messages.clear();
    EXPECT_FALSE(v->ChangePasswordButtonClick(bad, ""));
    EXPECT_EQ(ui.messages.size(), 1u);
  }
  EXPECT_EQ(orbtest::ReadFile(Admin()), admin);
  ui.messages.clear();
  // Surrounding blanks are trimmed before use, so the new passwords are "new program" and "new
  // data".
  ASSERT_TRUE(v->ChangePasswordButtonClick("  new program  ", " new data "));
  EXPECT_EQ(ui.messages, std::vector<std::string>{"ALL CLEAR:  The administrative and data files have been re-encrypted."});
  EXPECT_FALSE(Opens(Admin(), "program"));
  EXPECT_FALSE(Opens(Store(), "data"));
  EXPECT_EQ(AdminField(Admin(), "new program", "adPassword"), "new program");
  EXPECT_EQ(AdminField(Admin(), "new program", "PW1"), "new data");
  EXPECT_TRUE(Opens(Store(), "new data"));
  v.reset();
  ui.passwords = {"new program", "new data"};
  // A fresh start with the new pair completes, so the PW1 stored in the admin file matches the
  // store.
  EXPECT_EQ(Ledger()->FormCreate(), TKeyLedger::TStartup::Ready);
}

TEST_F(Vault, AFailedChangeLeavesKeysAndRecordInStep) {
  Init("data");
  ui.passwords = {"program", "data"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  // The store no longer opens with the password the vault holds.
  v->Close();
  {
    // The store is rekeyed outside the ledger after Close, so the data password the ledger holds
    // no longer opens it.
    TORBDatabase db;
    db.SetDatabaseName("rekey");
    db.SetDatabaseFileName(Store());
    db.Password = "data";
    db.SilentMode = true;
    std::string log;
    db.ChangePassword("changed behind its back", log);
  }
  ui.messages.clear();
  EXPECT_FALSE(v->ChangePasswordButtonClick("new", "newdata"));
  ASSERT_EQ(ui.messages.size(), 1u);
  // rfind at position 0 checks only that the message starts with this prefix; the engine's reason
  // after it is not fixed.
  EXPECT_EQ(ui.messages[0].rfind("The passwords were not changed: ", 0), 0u) << ui.messages[0];
  // The admin file still opens with the old password, and its record keeps the old pair, so keys
  // and record agree.
  EXPECT_TRUE(Opens(Admin(), "program"));
  EXPECT_EQ(AdminField(Admin(), "program", "adPassword"), "program");
  EXPECT_EQ(AdminField(Admin(), "program", "PW1"), "data");
  EXPECT_TRUE(v->lcAdminD.Active());  // a usable file stays open
}

TEST_F(Vault, ExitPostsAPendingEditAndSavesTheDesktop) {
  Init();
  ui.passwords = {"program"};
  auto v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  // The appended record is left unposted; exit must post it.
  v->PWT.Append();
  v->PWT.FieldByName("Service").SetAsString("unposted");
  v->State.SaveDesktop = true;
  v->State.LinesSetting = "12";
  EXPECT_TRUE(v->ExitButtonClick());
  EXPECT_TRUE(v->Ended());
  // RestoreSet in the admin file holds the saved LinesSetting.
  EXPECT_EQ(AdminField(Admin(), "program", "RestoreSet"), "12");
  // In a one-password vault the store's PW1 is the program password.
  EXPECT_EQ(AdminField(Store(), "program", "PW1"), "program");
  ui.passwords = {"program"};
  v = Ledger();
  ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  // The record appended before exit was posted.
  EXPECT_EQ(v->PWT.RecordCount(), 1);
  EXPECT_EQ(v->State.LinesSetting, "12");
  EXPECT_TRUE(v->State.SaveDesktop);
  // The history panel keeps the data password masked while the Admin tab is locked.
  EXPECT_NE(v->PasswordHistory().find("PW1: *******"), std::string::npos) << v->PasswordHistory();
  ui.passwords = {"program"};
  // Opening page 1 consumes the queued program password and unlocks the Admin tab. Leaving for
  // page 2 locks it again without closing the records.
  EXPECT_EQ(v->PageControl1Change(1), 1);
  EXPECT_TRUE(v->State.AdminUnlocked);
  EXPECT_EQ(v->PageControl1Change(2), 2);
  EXPECT_FALSE(v->State.AdminUnlocked);
  EXPECT_TRUE(v->PWT.Active());
}

}  // namespace
