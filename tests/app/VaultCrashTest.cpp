// The vault's own operations cut short at every mutating file call (the
// process ends, the power goes, or the call fails): the next start opens the
// vault with the old pair of passwords or the new one, holding the records
// of before or after the operation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "orb/ORBExcept.h"
#include "storage/ORBFaultEnv.h"

using namespace passvlt;
using namespace orb;
namespace fs = std::filesystem;
using Mode = TORBFaultEnv::Mode;
using Records = std::multiset<std::string>;

namespace {

struct Pair {
  std::string program, data;
};
const Pair kOld{"program", "data"}, kNew{"new program", "new data"};

class VaultCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.newVault = TVaultUI::TNewVault{kOld.program, kOld.data, "Pet?", "Rex", 30};
    ASSERT_TRUE(Ledger()->CreateVault());
    auto v = Start(kOld);
    for (const char* service : {"Bank", "Mail", "Shop"}) {
      v->AddRecordButtonClick();
      ASSERT_TRUE(v->SetFieldText("Service", service));
      ASSERT_TRUE(v->SetFieldText("Password", std::string(service) + "-pw"));
      v->SaveButtonClick();
    }
    v.reset();
    fs::copy(Folder(), dir.file("pristine"), fs::copy_options::recursive);
  }
  std::string Folder() const { return dir.file("vault"); }
  std::unique_ptr<TKeyLedger> Ledger() { return std::make_unique<TKeyLedger>(ui, platform, Folder()); }
  std::unique_ptr<TKeyLedger> Start(const Pair& p) {
    ui.passwords = {p.program, p.data};
    auto v = Ledger();
    EXPECT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    ui.passwords.clear();
    ui.messages.clear();
    return v;
  }
  void Restore() {
    fs::remove_all(Folder());
    fs::copy(dir.file("pristine"), Folder(), fs::copy_options::recursive);
  }
  static bool Opens(const std::string& file, const std::string& password) {
    TORBDatabase db;
    db.SetDatabaseName("probe" + std::to_string(serial++));
    db.SetDatabaseFileName(file);
    db.Password = password;
    db.SilentMode = true;
    return orbtest::CodeOf([&] { db.Open(); }) == 0;
  }
  // After the operation was cut short: which pair opens the vault (0 old,
  // 1 new), and its records.
  std::pair<int, Records> Reopen(const std::string& where) {
    const bool asOld = Opens(Folder() + "/DOZivevD.orb", kOld.program);
    EXPECT_TRUE(asOld || Opens(Folder() + "/DOZivevD.orb", kNew.program)) << where << ": neither program password";
    ui.passwords = {asOld ? kOld.program : kNew.program, asOld ? kOld.data : kNew.data};
    auto v = Ledger();
    const auto started = v->FormCreate();
    EXPECT_EQ(started, TKeyLedger::TStartup::Ready) << where << ": " << ::testing::PrintToString(ui.messages);
    EXPECT_TRUE(ui.passwords.empty()) << where;  // each password of the pair asked once
    ui.passwords.clear();
    ui.messages.clear();
    Records r;
    if (started == TKeyLedger::TStartup::Ready)
      for (const std::string& s : ListedServices(*v)) r.insert(s);
    return {asOld ? 0 : 1, r};
  }

  // Runs `op` on the started vault in a child whose OS layer fails, ends or
  // loses power at mutating call n; answers whether the call was reached.
  bool RunCut(const std::function<void(TKeyLedger&)>& op, Mode mode, int64_t n) {
    Restore();
    const pid_t pid = fork();
    if (pid == 0) {
      TORBFaultEnv env;
      TORBEnv::SetCurrent(&env);
      int status = 0;
      {
        auto v = Start(kOld);
        env.Arm(mode, n);
        try {
          op(*v);
        } catch (...) {
          status = 5;  // the operation must report, not throw
        }
        if (env.Calls() <= n && status == 0) status = 7;  // finished before call n
      }
      _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << n;
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 7 || code == TORBFaultEnv::kCrashExitCode) << "call " << n << " exit " << code;
    return code != 7;
  }

  // A spread of the points of `op` and its last `last` points (the switch
  // into place) under a process end and a partial power loss, the last ones
  // of a password change under every mode; the vault afterwards holds `before` or `after`, and opens with the
  // old pair, or the new one where `rekeys`.
  void CheckEveryPoint(const char* name, const std::function<void(TKeyLedger&)>& op, const Records& after,
                       bool rekeys, int spread, int last) {
    Restore();
    int64_t total = 0;
    {
      TORBFaultEnv env;
      TORBEnv::SetCurrent(&env);
      auto v = Start(kOld);
      env.Arm(Mode::FailOnce, INT64_MAX);  // counts, never fails
      op(*v);
      total = env.Calls();
      v.reset();
      TORBEnv::SetCurrent(nullptr);
    }
    ASSERT_GT(total, 0) << name;
    const auto [pair, done] = Reopen(std::string(name) + " uncut");
    EXPECT_EQ(pair, rekeys ? 1 : 0) << name;
    EXPECT_EQ(done, after) << name;
    std::vector<std::pair<Mode, int64_t>> points;
    // `make vault-crash` sets ORB_VAULT_CRASH_EVERY_POINT: every call, not a spread (minutes under ASan).
    const int64_t stride = std::getenv("ORB_VAULT_CRASH_EVERY_POINT") ? 1 : std::max<int64_t>(1, total / spread);
    for (int64_t n = 0; n < total - last; n += stride)
      for (Mode mode : {Mode::Crash, Mode::PowerLossPartial}) points.emplace_back(mode, n);
    // The switch of a password change is where the two files could part.
    const std::vector<Mode> lastModes = rekeys ? std::vector<Mode>{Mode::Crash, Mode::PowerLoss,
                                                                    Mode::PowerLossPartial, Mode::FailOnce}
                                               : std::vector<Mode>{Mode::Crash, Mode::PowerLossPartial};
    for (int64_t n = std::max<int64_t>(0, total - last); n < total; ++n)
      for (Mode mode : lastModes) points.emplace_back(mode, n);
    int asOld = 0, asNew = 0;
    for (const auto& [mode, n] : points) {
      if (!RunCut(op, mode, n)) continue;
      const std::string where = std::string(name) + " mode " + std::to_string(static_cast<int>(mode)) + " call " +
                                std::to_string(n) + "/" + std::to_string(total);
      const auto [opened, records] = Reopen(where);
      ++(opened ? asNew : asOld);
      if (!rekeys) {
        EXPECT_EQ(opened, 0) << where;
      }
      EXPECT_TRUE(records == before || records == after) << where << ": " << ::testing::PrintToString(records);
    }
    if (rekeys) {
      EXPECT_GT(asOld, 0) << name;
      EXPECT_GT(asNew, 0) << name;
    }
  }

  static inline int serial = 0;
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  const Records before{"Bank", "Mail", "Shop"};
};

TEST_F(VaultCrash, ChangePasswordLeavesTheOldPairOrTheNew) {
  CheckEveryPoint(
      "passwd", [](TKeyLedger& v) { v.ChangePasswordButtonClick(kNew.program, kNew.data); }, before, true, 4, 12);
}

TEST_F(VaultCrash, MaintenanceImportAndSavesLeaveTheRecordsOfBeforeOrAfter) {
  CheckEveryPoint(
      "compact", [](TKeyLedger& v) { v.CompactRepairDatabaseClick(); }, before, false, 3, 3);
  CheckEveryPoint(
      "backup", [](TKeyLedger& v) { v.AutoBackupButtonClick(); }, before, false, 3, 3);
  CheckEveryPoint(
      "import",
      [](TKeyLedger& v) {
        TImportPlan plan = PlanImport("name,url,username,password\nWiki,,wu,p1\nForum,,fo,p2\n");
        v.MarkDuplicates(plan);
        v.ImportRecords(plan);
      },
      Records{"Bank", "Mail", "Shop", "Wiki", "Forum"}, false, 3, 3);
  CheckEveryPoint(
      "save",
      [](TKeyLedger& v) {
        v.GoToRow(1);  // Mail
        v.SetFieldText("Service", "Post");
        v.SaveButtonClick();
      },
      Records{"Bank", "Post", "Shop"}, false, 3, 3);
  // A new store holds the admin file's list, which is empty.
  CheckEveryPoint(
      "store create", [this](TKeyLedger& v) { v.CreateNewDataStoreHereClick(Folder(), "work"); }, Records{}, false,
      3, 3);
}

}  // namespace
