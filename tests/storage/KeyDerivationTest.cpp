// Key derivation of encrypted files: RIPEMD files keep their layout, Argon2id
// files carry salt and parameters in the header region, every cipher works
// under both, and settings a hostile file may carry are refused up front.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "orb/ORBExcept.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBKeyDerivation.h"
#include "storage/ORBSystemFiles.h"

using namespace orb;
using orbtest::ReadFile;
using orbtest::TempDir;
using orbtest::WriteFile;

namespace {

const TORBKdfSetting kSmallArgon{TORBKdf::Argon2id, 64, 1};

void Make(const std::string& file, const TORBPassword& pw) {
  TORBDiskPageManager pm;
  pm.CreateDatabaseFile(file, pw);
  TORBSystemFiles sys(pm);
  sys.Create(40);
  pm.ApplyChanges(kSystemSession);
}

// 0 when the file opens and its (encrypted) system pages read back.
int OpenCode(const std::string& file, const std::string& password, std::string* message = nullptr) {
  try {
    TORBDiskPageManager pm;
    bool mu = false, rep = false, ro = false;
    pm.OpenDatabaseFile(file, TORBPassword{password, 0}, mu, true, rep, ro);
    TORBSystemFiles sys(pm);
    sys.Open();
    return 0;
  } catch (const EORBException& e) {
    if (message) *message = e.Message();
    return e.NativeErrorCode();
  }
}

bool AllZero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

TEST(KeyDerivation, EveryCipherWorksUnderBothDerivations) {
  TempDir dir;
  for (const TORBKdfSetting& kdf : {TORBKdfSetting(), kSmallArgon}) {
    for (uint8_t cipher = 0; cipher < kCipherCount; ++cipher) {
      SCOPED_TRACE(std::string(KdfName(kdf.Kdf)) + " cipher " + std::to_string(cipher));
      const std::string f = dir.file("c" + std::to_string(cipher) + ".orb");
      Make(f, TORBPassword{"secret", cipher, kdf});
      EXPECT_EQ(OpenCode(f, "secret"), 0);
      EXPECT_EQ(OpenCode(f, "Secret"), 30445);
      EXPECT_EQ(OpenCode(f, ""), 30445);
      const auto bytes = ReadFile(f);
      if (kdf.Kdf == TORBKdf::Ripemd) {
        // Exactly the layout of files made before the setting existed.
        EXPECT_TRUE(AllZero(bytes, 44, 76));
        EXPECT_EQ(bytes[76 + 3], 0);
        EXPECT_TRUE(AllZero(bytes, 76 + 264, 76 + 280));
      } else {
        EXPECT_EQ(GetLE<uint32_t>(&bytes[44]), 64u);
        EXPECT_EQ(GetLE<uint32_t>(&bytes[48]), 1u);
        EXPECT_TRUE(AllZero(bytes, 52, 76));
        EXPECT_EQ(bytes[76 + 3], 1);
        EXPECT_FALSE(AllZero(bytes, 76 + 264, 76 + 280));
      }
      std::filesystem::remove(f);
    }
  }
}

TEST(KeyDerivation, SaltMakesTheSamePasswordAnotherKeyPerFile) {
  TempDir dir;
  const std::string a = dir.file("a.orb"), b = dir.file("b.orb"), r1 = dir.file("r1.orb"), r2 = dir.file("r2.orb");
  Make(a, TORBPassword{"pw", 0, kSmallArgon});
  Make(b, TORBPassword{"pw", 0, kSmallArgon});
  const auto x = ReadFile(a), y = ReadFile(b);
  EXPECT_NE(std::vector<uint8_t>(x.begin() + 76 + 264, x.begin() + 76 + 280),
            std::vector<uint8_t>(y.begin() + 76 + 264, y.begin() + 76 + 280));
  // The system directory (page 2) holds the same plain bytes in both files.
  const size_t page2 = 380 + 2 * 4096 + 40;
  EXPECT_NE(std::vector<uint8_t>(x.begin() + page2, x.begin() + page2 + 64),
            std::vector<uint8_t>(y.begin() + page2, y.begin() + page2 + 64));
  // Without a salt the same password gives the same page bytes.
  Make(r1, TORBPassword{"pw", 0});
  Make(r2, TORBPassword{"pw", 0});
  const auto p = ReadFile(r1), q = ReadFile(r2);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + page2, p.begin() + page2 + 64),
            std::vector<uint8_t>(q.begin() + page2, q.begin() + page2 + 64));
}

TEST(KeyDerivation, OpeningDerivesOnceAndDropsTheText) {
  TempDir dir;
  const std::string f = dir.file("k.orb");
  Make(f, TORBPassword{"pw", 5, kSmallArgon});
  TORBDiskPageManager pm;
  bool mu = false, rep = false, ro = false;
  const uint64_t before = TORBDerivedKey::DerivedCount();
  pm.OpenDatabaseFile(f, TORBPassword{"pw", 0}, mu, true, rep, ro);
  TORBSystemFiles sys(pm);
  sys.Open();
  EXPECT_EQ(TORBDerivedKey::DerivedCount(), before + 1);
  EXPECT_EQ(pm.Password().Password, "");
  EXPECT_EQ(pm.Password().CipherID, 5);
  EXPECT_EQ(pm.Password().Kdf, kSmallArgon);
}

// A file's derivation id and parameters as a damaged or hostile file may
// carry them: refused with their own codes, never taken for a wrong password.
TEST(KeyDerivation, UnknownOrOutOfBoundsSettingsAreRefused) {
  TempDir dir;
  const std::string argon = dir.file("a.orb"), ripemd = dir.file("r.orb"), f = dir.file("x.orb");
  Make(argon, TORBPassword{"pw", 0, kSmallArgon});
  Make(ripemd, TORBPassword{"pw", 0});
  struct Case {
    const char* what;
    const std::string* source;
    size_t at;
    uint32_t value;
    int width;  // bytes written at `at`
    int code;
  };
  const Case cases[] = {
      {"unknown id", &argon, 76 + 3, 2, 1, 31032},
      {"id 255", &argon, 76 + 3, 255, 1, 31032},
      {"unknown id in a RIPEMD file", &ripemd, 76 + 3, 9, 1, 31032},
      {"memory 0", &argon, 44, 0, 4, 31033},
      {"memory below the hash's least", &argon, 44, 7, 4, 31033},
      {"memory above 4 GiB", &argon, 44, 4u * 1024 * 1024 + 1, 4, 31033},
      {"memory 4 TiB", &argon, 44, 0xFFFFFFFFu, 4, 31033},
      {"passes 0", &argon, 48, 0, 4, 31033},
      {"passes 65", &argon, 48, 65, 4, 31033},
      {"Argon2id id with RIPEMD's zero parameters", &ripemd, 76 + 3, 1, 1, 31033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = ReadFile(*c.source);
    for (int i = 0; i < c.width; ++i) bytes[c.at + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteFile(f, bytes);
    for (const char* pw : {"pw", ""}) {
      std::string message;
      EXPECT_EQ(OpenCode(f, pw, &message), c.code);
      if (c.code == 31032) {
        EXPECT_NE(message.find("not known to this build"), std::string::npos) << message;
      }
    }
  }
  // A RIPEMD file ignores whatever its unused parameter bytes hold.
  auto bytes = ReadFile(ripemd);
  bytes[44] = 0xFF;
  WriteFile(f, bytes);
  EXPECT_EQ(OpenCode(f, "pw"), 0);
}

TEST(KeyDerivation, CreateRefusesSettingsNoFileMayCarry) {
  TempDir dir;
  const std::string f = dir.file("n.orb");
  for (const TORBKdfSetting& bad : {TORBKdfSetting{TORBKdf::Argon2id, 64, 0}, TORBKdfSetting{TORBKdf::Argon2id, 0, 1},
                                    TORBKdfSetting{TORBKdf::Argon2id, 64, 65},
                                    TORBKdfSetting{static_cast<TORBKdf>(3), 64, 1}}) {
    TORBDiskPageManager pm;
    EXPECT_EQ(orbtest::CodeOf([&] { pm.CreateDatabaseFile(f, TORBPassword{"pw", 0, bad}); }),
              bad.Kdf == TORBKdf::Argon2id ? 31033 : 31032);
    EXPECT_FALSE(std::filesystem::exists(f));
  }
  // Without a password there is no key and nothing to refuse.
  Make(f, TORBPassword{"", 0, TORBKdfSetting{TORBKdf::Argon2id, 64, 0}});
  EXPECT_TRUE(AllZero(ReadFile(f), 44, 76));
}
