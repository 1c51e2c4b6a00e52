// Access control: the unfamiliar-computer check, unlocking the Admin tab,
// the password history panel and the change of both vault passwords.
#include <filesystem>
#include <vector>

#include "KeyLedger.h"
#include "VaultUtil.h"
#include "orb/ORBExcept.h"
#include "orb/ORBFiles.h"

using namespace orb;
namespace fs = std::filesystem;

namespace passvlt {

std::string CheckNewPasswords(const std::string& programPassword, const std::string& dataPassword) {
  if (Trimmed(programPassword).empty())
    return "The program access password cannot be empty: the vault would be stored unencrypted.";
  if (Trimmed(programPassword).size() > static_cast<size_t>(kPasswordSize) ||
      Trimmed(dataPassword).size() > static_cast<size_t>(kPasswordSize))
    return "A password can be at most " + std::to_string(kPasswordSize) + " characters long.";
  return "";
}

void TKeyLedger::CheckKnownMachine() {
  const std::string known = lcAdminD.FieldByName("Misc2").AsString();
  if (known.find(State.MachineId) != std::string::npos) return;
  const std::optional<std::string> answer = ui_.AskControlAnswer(lcAdminD.FieldByName("sQuestion").AsString());
  // Abort ends the program whatever the stored answer is.
  if (!answer) {
    State.PromptResult = 0;
    End();
    throw TEndProgram{};
  }
  State.PromptResult = 200;
  State.AnswerEntered = *answer;
  if (State.AnswerEntered != lcAdminD.FieldByName("EDBPassword").AsString()) {
    End();
    throw TEndProgram{};
  }
  State.KnownMachines = State.MachineId;
  lcAdminD.Edit();
  lcAdminD.FieldByName("Misc2").SetAsString((State.MachineId + ":" + known).substr(0, kKnownMachinesSize));
  lcAdminD.Post();
}

int TKeyLedger::PageControl1Change(int newTab) {
  Guard([&] {
    PostPendingEdits();
    if (newTab == 2 && !State.PictureTableExists) {
      newTab = 0;
      ui_.ShowMessage("PassVLT is missing the file " + std::string(kPictureFileName) +
                      ".  The file must be present to set up a password store.");
    }
    if (newTab != 1 && State.AdminUnlocked && IsFile(State.DataStorePath)) {
      State.AdminUnlocked = false;
      Disconnect();
      Connect(State.DataStorePath, State.DataPassword);
      PWT.Open();
      lcAdminD.Open();
      State.PictureTableExists = PWTab.TableExists("QVE");
      if (State.PictureTableExists) QVT.Open();
    }
    State.AdminUnlocked = false;
    if (newTab != 1) return;
    State.PromptText = " Data Access for " + State.ProgramFolder;
    if (!AskPassword()) {
      End();
      return;
    }
    if (State.EnteredPassword != State.DataPassword) return;
    Disconnect();
    State.AdminFilePath = AdminFile();
    Connect(State.AdminFilePath, State.AdminPassword);
    lcAdminD.Open();
    State.AdminUnlocked = true;
  });
  return newTab;
}

std::string TKeyLedger::PasswordHistory() {
  std::string out;
  Guard([&] {
    if (!lcAdminD.Active()) lcAdminD.Open();
    const std::string pw1 = lcAdminD.FieldByName("PW1").AsString();
    // The data password is a secret of the unlocked Admin tab only.
    const std::string shown = State.AdminUnlocked ? pw1 : std::string(pw1.size(), '*');
    out = "Last change: " + IsoDate(lcAdminD.FieldByName("PW0D")) + "\n" + "PW1: " + shown + "  " +
          IsoDate(lcAdminD.FieldByName("PW1D")) + "\n" + "PW2: " + lcAdminD.FieldByName("PW2").AsString() + "  " +
          IsoDate(lcAdminD.FieldByName("PW2D")) + "\n";
  });
  return out;
}

std::string TKeyLedger::PendingName(const std::string& file) { return file + ".next"; }

void TKeyLedger::DiscardPendingChange(const std::string& store) {
  // The store's copy goes first and the admin file's last: a store copy
  // without an admin copy beside it then only ever means a finished switch.
  std::vector<std::string> copies;
  if (!store.empty() && !SameFile(store, AdminFile())) copies.push_back(PendingName(store));
  copies.push_back(PendingName(AdminFile()));
  for (const std::string& copy : copies)
    for (const std::string& f : {copy + ".tmp-journal", copy + ".tmp", copy + "-journal", copy}) ORBRemoveFile(f);
}

void TKeyLedger::FinishPendingChange() {
  const std::string admin = AdminFile();
  const std::string store = State.DataStorePath;
  const bool separateStore = !store.empty() && IsFile(store) && !SameFile(store, admin);
  if (IsFile(PendingName(admin))) {
    // The admin file was never switched: the old passwords stand.
    DiscardPendingChange(separateStore ? store : std::string());
    return;
  }
  // The admin file holds the new passwords: its store follows.
  if (separateStore && IsFile(PendingName(store))) ORBReplaceFile(PendingName(store), store);
  DiscardPendingChange(separateStore ? store : std::string());
}

std::string TKeyLedger::KeyDerivationText() const {
  const auto describe = [](const std::string& file) {
    try {
      return DescribeKdf(orb::TORBDatabase::FileKdf(file));
    } catch (const std::exception&) {
      return std::string("not readable");
    }
  };
  const std::string admin = AdminFile();
  std::string text = "Admin file: " + describe(admin);
  if (IsFile(State.DataStorePath) && !SameFile(State.DataStorePath, admin))
    text += "\nData store: " + describe(State.DataStorePath);
  return text;
}

bool TKeyLedger::ChangePasswordButtonClick(const std::string& programPasswordBox, const std::string& dataPasswordBox) {
  const std::string problem = CheckNewPasswords(programPasswordBox, dataPasswordBox);
  if (!problem.empty()) {
    ui_.ShowMessage(problem);
    return false;
  }
  const std::string admin = AdminFile();
  const bool separateStore = IsFile(State.DataStorePath) && !SameFile(State.DataStorePath, admin);
  const std::string store = separateStore ? State.DataStorePath : std::string();
  const TSecret a = Trimmed(programPasswordBox);
  // With the admin file as the store there is one key only.
  const TSecret b = !separateStore || Trimmed(dataPasswordBox).empty() ? a : TSecret(Trimmed(dataPasswordBox));
  const TSecret oldAdmin = State.AdminPassword, oldData = State.DataPassword;
  bool replacing = false, switched = false;
  try {
    // Everything else typed on the tab is kept; the passwords change only
    // together with the keys, below.
    if (lcAdminD.Active() && (lcAdminD.State() == dsEdit || lcAdminD.State() == dsInsert)) {
      lcAdminD.FieldByName("adPassword").SetAsString(oldAdmin.View());
      lcAdminD.FieldByName("PW1").SetAsString(oldData == oldAdmin ? std::string_view() : oldData.View());
      lcAdminD.Post();
    }
    Disconnect();
    // Both files must open with the keys in use before either changes.
    Connect(admin, oldAdmin);
    Disconnect();
    if (separateStore) {
      Connect(store, oldData);
      Disconnect();
    }
    DiscardPendingChange(store);
    // Both files are re-keyed as copies beside them, the admin copy's row
    // already holding the new passwords; nothing in use changes until the
    // admin copy takes the admin file's place. Start-up finishes or drops
    // a change cut short (FinishPendingChange).
    const std::string nextAdmin = PendingName(admin);
    ORBCopyFile(admin, nextAdmin);
    Rekey(nextAdmin, oldAdmin, a);
    Connect(nextAdmin, a);
    lcAdminD.Open();
    lcAdminD.Edit();
    lcAdminD.FieldByName("adPassword").SetAsString(a.View());
    lcAdminD.FieldByName("PW1").SetAsString(b == a ? std::string_view() : b.View());
    lcAdminD.FieldByName("PW0D").SetAsDateTime(platform_.Today());
    lcAdminD.Post();
    lcAdminD.Close();
    Disconnect();
    if (separateStore) {
      ORBCopyFile(store, PendingName(store));
      Rekey(PendingName(store), oldData, b);
    }
    replacing = true;
    ORBReplaceFile(nextAdmin, admin);
    switched = true;
    State.AdminPassword = a;
    State.DataPassword = b;
    if (separateStore) ORBReplaceFile(PendingName(store), store);
    Connect(admin, a);
    lcAdminD.Open();
  } catch (const std::exception& e) {
    Disconnect();
    // A replace that failed after its rename (the folder flush) did switch.
    if (replacing && !IsFile(PendingName(admin))) switched = true;
    if (switched) {
      State.AdminPassword = a;
      State.DataPassword = b;
      try {
        FinishPendingChange();
      } catch (const std::exception&) {
      }
      ui_.ShowMessage(std::string("The passwords were changed, but the data file could not be switched yet; the "
                                  "next start finishes it: ") +
                      e.what());
    } else {
      try {
        DiscardPendingChange(store);
      } catch (const std::exception&) {
      }
      State.AdminPassword = oldAdmin;
      State.DataPassword = oldData;
      ui_.ShowMessage(std::string("The passwords were not changed: ") + e.what());
    }
    try {
      Connect(admin, State.AdminPassword);
      lcAdminD.Open();
    } catch (const std::exception&) {
    }
    return false;
  }
  ui_.ShowMessage("ALL CLEAR:  The administrative and data files have been re-encrypted.");
  return true;
}

}  // namespace passvlt
