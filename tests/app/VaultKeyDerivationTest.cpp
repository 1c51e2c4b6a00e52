// The vault files' key derivation: new vaults use Argon2id, Change Password
// moves an older vault to it, start-up derives each file's key once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultKeyDerivation.h"
#include "orb/ORBDatabase.h"
#include "storage/ORBKeyDerivation.h"

using namespace passvlt;
using namespace orb;

namespace {

// The small setting the test environment gives every vault (TestSupport).
const TORBKdfSetting kTestKdf{TORBKdf::Argon2id, 64, 1};

class VaultKeys : public ::testing::Test {
 protected:
  std::string folder() const { return dir.file("v"); }
  std::string Admin() const { return (std::filesystem::path(folder()) / kVaultFileName).string(); }
  std::string Store() const { return (std::filesystem::path(folder()) / kStoreFolderName / kVaultFileName).string(); }
  // A vault with separate program and data passwords, its files keyed as `kdf` says.
  void Make(const TORBKdfSetting& kdf) {
    ui.newVault = TVaultUI::TNewVault{"program", "data", "Q", "A", 30};
    TKeyLedger maker(ui, platform, folder());
    maker.State.NewFileKdf = kdf;
    ASSERT_TRUE(maker.CreateVault());
  }
  std::unique_ptr<TKeyLedger> Start(const std::string& program, const std::string& data) {
    ui.passwords = {program, data};
    auto v = std::make_unique<TKeyLedger>(ui, platform, folder());
    EXPECT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    return v;
  }
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
};

}  // namespace

TEST_F(VaultKeys, ANewVaultKeysBothFilesWithArgon2idAndStartupDerivesEachOnce) {
  ui.newVault = TVaultUI::TNewVault{"program", "data", "Q", "A", 30};
  ASSERT_TRUE(TKeyLedger(ui, platform, folder()).CreateVault());
  EXPECT_EQ(TORBDatabase::FileKdf(Admin()), kTestKdf);
  EXPECT_EQ(TORBDatabase::FileKdf(Store()), kTestKdf);
  ui.busyRaised = 0;
  const uint64_t before = TORBDerivedKey::DerivedCount();
  auto v = Start("program", "data");
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 2);
  EXPECT_EQ(ui.busyRaised, 2);
  EXPECT_FALSE(ui.busy);
  // Browsing, adding and reading records derive nothing more.
  v->PWT.Append();
  v->PWT.FieldByName("Service").SetAsString("bank");
  v->PWT.Post();
  v->PWT.First();
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 2);
  EXPECT_EQ(v->KeyDerivationText(), "Admin file: Argon2id (64 KiB, 1 pass)\nData store: Argon2id (64 KiB, 1 pass)");
}

TEST_F(VaultKeys, ChangePasswordMovesAnOlderVaultToArgon2idAndKeepsEveryRecord) {
  Make(TORBKdfSetting());  // as vaults were made before
  EXPECT_EQ(TORBDatabase::FileKdf(Admin()).Kdf, TORBKdf::Ripemd);
  EXPECT_EQ(TORBDatabase::FileKdf(Store()).Kdf, TORBKdf::Ripemd);
  {
    auto v = Start("program", "data");
    EXPECT_EQ(v->KeyDerivationText(), "Admin file: RIPEMD\nData store: RIPEMD");
    for (const char* service : {"bank", "mail", "shop"}) {
      v->PWT.Append();
      v->PWT.FieldByName("Service").SetAsString(service);
      v->PWT.FieldByName("Password").SetAsString(std::string("pw-") + service);
      v->PWT.Post();
    }
    ASSERT_TRUE(v->ChangePasswordButtonClick("program2", "data2"));
    EXPECT_EQ(v->KeyDerivationText(), "Admin file: Argon2id (64 KiB, 1 pass)\nData store: Argon2id (64 KiB, 1 pass)");
    ui.passwords = {"data2"};  // shutdown asks for a data password that differs
    ASSERT_TRUE(v->ExitButtonClick());
  }
  EXPECT_EQ(TORBDatabase::FileKdf(Admin()), kTestKdf);
  EXPECT_EQ(TORBDatabase::FileKdf(Store()), kTestKdf);
  auto v = Start("program2", "data2");
  EXPECT_EQ(ListedServices(*v), (std::vector<std::string>{"bank", "mail", "shop"}));
  std::string mail;
  for (v->PWT.First(); !v->PWT.Eof(); v->PWT.Next())
    if (v->PWT.FieldByName("Service").AsString() == "mail") mail = v->PWT.FieldByName("Password").AsString();
  EXPECT_EQ(mail, "pw-mail");
  // A second change keeps Argon2id (with new salts).
  ASSERT_TRUE(v->ChangePasswordButtonClick("program3", "data3"));
  EXPECT_EQ(TORBDatabase::FileKdf(Store()), kTestKdf);
}

TEST_F(VaultKeys, BackupCompactionAndRepairKeepTheDerivation) {
  Make(kTestKdf);
  auto v = Start("program", "data");
  ASSERT_TRUE(v->AutoBackupButtonClick());
  EXPECT_TRUE(v->CompactRepairDatabaseClick(false));
  EXPECT_TRUE(v->CompactRepairDatabaseClick(true));
  EXPECT_EQ(TORBDatabase::FileKdf(Store()), kTestKdf);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Store()).parent_path()))
    if (e.path().filename().string().find("BK") != std::string::npos) {
      EXPECT_EQ(TORBDatabase::FileKdf(e.path().string()), kTestKdf) << e.path();
    }
}

// Without the override a vault takes 64 MiB and passes measured to about
// half a second here, never fewer than two; the override replaces both.
TEST(VaultKdfDefaults, SixtyFourMiBCalibratedOrTheEnvironmentsOverride) {
  const std::string memory = std::getenv("PASSVLT_KDF_MEMORY_KIB"), passes = std::getenv("PASSVLT_KDF_PASSES");
  unsetenv("PASSVLT_KDF_MEMORY_KIB");
  unsetenv("PASSVLT_KDF_PASSES");
  const TORBKdfSetting d = VaultDefaultKdf();
  EXPECT_EQ(d.Kdf, TORBKdf::Argon2id);
  EXPECT_EQ(d.MemoryKiB, 64u * 1024);
  EXPECT_EQ(d.Passes, 0u);
  const TORBKdfSetting c = CalibratedKdf(d);
  EXPECT_GE(c.Passes, 2u);
  EXPECT_LE(c.Passes, kKdfMaxPasses);
  EXPECT_EQ(c.MemoryKiB, 64u * 1024);
  EXPECT_EQ(CalibratedKdf(c), c);  // once calibrated, kept
  setenv("PASSVLT_KDF_MEMORY_KIB", "128", 1);
  setenv("PASSVLT_KDF_PASSES", "3", 1);
  EXPECT_EQ(VaultDefaultKdf(), (TORBKdfSetting{TORBKdf::Argon2id, 128, 3}));
  setenv("PASSVLT_KDF_PASSES", "65", 1);  // out of bounds: ignored
  EXPECT_EQ(VaultDefaultKdf().Passes, 0u);
  setenv("PASSVLT_KDF_MEMORY_KIB", memory.c_str(), 1);
  setenv("PASSVLT_KDF_PASSES", passes.c_str(), 1);
}
