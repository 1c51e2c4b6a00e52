// Repair and password changes: every row, index and BLOB byte survives, the
// old file is replaced in one step or kept as it was, progress and Continue.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "access/ORBRebuild.h"
#include "orb/ORBTable.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBEnv.h"
#include "storage/ORBFaultEnv.h"

using namespace orb;
using orbtest::TempDir;

namespace {

const TORBKdfSetting kSmallArgon{TORBKdf::Argon2id, 64, 1};

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.file("v.orb");
    db = Database("old", 0);
    db->CreateDatabase();
    TORBTable t;
    t.SetDatabaseName(db->DatabaseName());
    t.SetTableName("LC");
    t.FieldDefs().Add("ID", TFieldType::ftAutoInc);
    t.FieldDefs().Add("Service", TFieldType::ftString, 40, true);
    t.FieldDefs().Add("Notes", TFieldType::ftBlob);
    t.IndexDefs().Add("ServiceI", "Service", ixDescending);
    t.CreateTable();
    t.Open();
    db->StartTransaction();
    for (int i = 0; i < kRows; ++i) {
      t.Append();
      t.FieldByName("Service").SetAsString("s" + std::to_string(i));
      // Bytes that look like anything, a compressed block header included.
      std::string notes = {'\x00', '\x01', 'Z', 'L', char(i), '\xff'};
      if (i % 3 == 0) t.FieldByName("Notes").SetAsString(notes + std::string(static_cast<size_t>(i), 'x'));
      t.Post();
    }
    db->Commit();
    t.Last();
    t.Delete();  // the highest ID: its number must not be handed out again
    expected = Rows(t);
    // BLOB values keep every byte, the leading NUL included.
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& r) {
      return r.find(std::string("|\x00\x01ZL", 5)) != std::string::npos && r.size() > 900;
    }));
    t.Close();
    db->Close();
  }
  std::unique_ptr<TORBDatabase> Database(const std::string& password, uint8_t cipher) {
    auto d = std::make_unique<TORBDatabase>();
    d->SetDatabaseName("v" + std::to_string(serial++));  // names are unique in a session
    d->SetDatabaseFileName(file);
    d->Password = password;
    d->CipherID = cipher;
    d->SilentMode = true;
    return d;
  }
  // Every row in index order, all fields.
  static std::vector<std::string> Rows(TORBTable& t) {
    std::vector<std::string> rows;
    t.SetIndexName("ServiceI");
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(t.FieldByName("ID").AsString() + "|" + t.FieldByName("Service").AsString() + "|" +
                     t.FieldByName("Notes").AsString());
    return rows;
  }
  // Opens the file with this password, checks the rows and that a new row
  // gets a number after every number handed out before.
  void ExpectSame(TORBDatabase& d) {
    TORBTable t;
    t.SetDatabaseName(d.DatabaseName());
    t.SetTableName("LC");
    t.Open();
    EXPECT_EQ(Rows(t), expected);
    t.Append();
    t.FieldByName("Service").SetAsString("new");
    t.Post();
    EXPECT_EQ(t.FieldByName("ID").AsInteger(), kRows + 1);
    t.Close();
    d.Close();
  }
  using Change = std::function<void(TORBDatabase&, std::string&)>;
  // Crashes at points of `change` (from "old" to "new") on the fixture's file.
  void CrashAnywhere(const Change& change);
  bool LeftoverFiles() const {
    return std::filesystem::exists(file + ".tmp") || std::filesystem::exists(file + ".tmp-journal");
  }
  static constexpr int kRows = 1000;
  int serial = 0;
  TempDir dir;
  std::string file;
  std::unique_ptr<TORBDatabase> db;
  std::vector<std::string> expected;
};

TEST_F(Rebuild, RepairOfAHealthyDatabaseKeepsEverything) {
  std::string log = "stale";
  db->Open();
  EXPECT_EQ(orbtest::MessageOf([&] { db->RepairDatabase(log); }), "Cannot perform this operation on an open database");
  db->Close();
  std::vector<int> percents;
  db->OnRepairProgress = [&](TORBDatabase&, int p, bool&) { percents.push_back(p); };
  EXPECT_TRUE(db->RepairDatabase(log));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(LeftoverFiles());
  ASSERT_GE(percents.size(), 10u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  {
    // Nothing unused at the end of the new file.
    TORBDiskPageManager pm;
    bool multiUser = false, needsRepair = false, readOnly = false;
    pm.OpenDatabaseFile(file, {"old", 0}, multiUser, false, needsRepair, readOnly);
    EXPECT_EQ(pm.Header().LastUsedPageNo, pm.Header().TotalPageCount - 1);
    EXPECT_EQ(pm.File().GetSize(), pm.PageBase() + int64_t{pm.Header().TotalPageCount} * pm.PageSize);
    pm.CloseDatabaseFile();
  }
  ExpectSame(*db);
}

// Flips a byte in the data of the `nth` page of a type (pages are 4 KiB
// after a 380-byte file header; a page's 40-byte header is never encrypted).
void Damage(const std::string& file, uint16_t type, int nth) {
  std::vector<uint8_t> bytes = orbtest::ReadFile(file);
  int seen = 0;
  for (size_t at = 380; at + 4096 <= bytes.size(); at += 4096)
    if (bytes[at + 8] == type && ++seen == nth) {
      bytes[at + 40 + 200] ^= 0x5A;
      orbtest::WriteFile(file, bytes);
      return;
    }
  std::string types;
  for (size_t at = 380; at + 4096 <= bytes.size(); at += 4096) types += std::to_string(bytes[at + 8]) + " ";
  FAIL() << "no page " << nth << " of type " << type << " among " << types;
}

TEST_F(Rebuild, RepairSalvagesWhatCanBeRead) {
  Damage(file, 10, 2);  // a record page
  Damage(file, 11, 1);  // a BLOB page
  std::string log;
  EXPECT_TRUE(db->RepairDatabase(log));
  EXPECT_NE(log.find("was lost"), std::string::npos) << log;
  EXPECT_NE(log.find("was copied with Null value"), std::string::npos) << log;
  EXPECT_FALSE(LeftoverFiles());
  TORBTable t;
  t.SetDatabaseName(db->DatabaseName());
  t.SetTableName("LC");
  t.Open();
  const std::vector<std::string> rows = Rows(t);
  t.Close();
  db->Close();
  // Every row that was not logged as lost is there, with its values or a
  // NULL for a value that was logged.
  const auto count = [&](const char* what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const size_t lost = count("was lost"), nulled = count("was copied with Null value");
  EXPECT_GT(lost, 0u);
  EXPECT_GT(nulled, 0u);
  EXPECT_EQ(rows.size(), expected.size() - lost);
  size_t same = 0;
  for (const std::string& r : rows) same += std::find(expected.begin(), expected.end(), r) != expected.end();
  EXPECT_EQ(same, rows.size() - nulled);
  const auto check = orbtest::RunOrb({"check", file, "--password", "old"});
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

TEST_F(Rebuild, PasswordChangesUnderEveryCipher) {
  std::string password = "old";
  uint8_t cipher = 0;
  for (uint8_t next = 0; next < 8; ++next) {
    auto d = Database(password, cipher);
    std::string log;
    const std::string newPassword = "pw" + std::to_string(next);
    d->ReEncryptDatabase(newPassword, next, log);
    EXPECT_EQ(log, "");
    EXPECT_EQ(d->Password, newPassword);
    EXPECT_FALSE(LeftoverFiles());
    auto stale = Database(password, cipher);
    EXPECT_EQ(orbtest::CodeOf([&] { stale->Open(); }), 30445) << int(next);
    password = newPassword;
    cipher = next;
  }
  auto d = Database(password, 0);  // the file's cipher counts, not the component's guess
  std::string log;
  d->ChangePassword("final", log);  // keeps the cipher
  EXPECT_EQ(d->CipherID, 7);
  // Repair keeps the file's cipher, whatever the component assumed.
  auto repairer = Database("final", 0);
  EXPECT_TRUE(repairer->RepairDatabase(log));
  auto reopened = Database("final", 0);
  reopened->Open();
  EXPECT_EQ(reopened->CipherID, 7);
  reopened->Close();
  ExpectSame(*reopened);
}

// Password changes move a file to another key derivation and back, under
// any cipher; without a setting a change, a repair and a re-encryption keep
// the file's derivation (with a salt of its own).
TEST_F(Rebuild, DerivationSwitchesEitherWayAndIsKeptOtherwise) {
  std::string log;
  auto d = Database("old", 0);
  d->ChangePassword("a", kSmallArgon, log);
  EXPECT_EQ(d->Kdf, kSmallArgon);
  EXPECT_EQ(TORBDatabase::FileKdf(file), kSmallArgon);
  const auto saltOf = [&] {
    const auto bytes = orbtest::ReadFile(file);
    return std::vector<uint8_t>(bytes.begin() + 76 + 264, bytes.begin() + 76 + 280);
  };
  const auto firstSalt = saltOf();
  d->ChangePassword("b", log);
  EXPECT_EQ(TORBDatabase::FileKdf(file), kSmallArgon);
  EXPECT_NE(saltOf(), firstSalt);
  d->ReEncryptDatabase("c", 6, log);
  EXPECT_EQ(TORBDatabase::FileKdf(file), kSmallArgon);
  auto repairer = Database("c", 0);
  EXPECT_TRUE(repairer->RepairDatabase(log));
  EXPECT_EQ(TORBDatabase::FileKdf(file), kSmallArgon);
  const TORBKdfSetting bigger{TORBKdf::Argon2id, 128, 2};
  d->ReEncryptDatabase("d", 3, bigger, log);
  EXPECT_EQ(TORBDatabase::FileKdf(file), bigger);
  EXPECT_EQ(orbtest::CodeOf([&] { Database("c", 0)->Open(); }), 30445);
  auto opened = Database("d", 0);
  opened->Open();
  EXPECT_EQ(opened->CipherID, 3);
  EXPECT_EQ(opened->Kdf, bigger);
  opened->Close();
  d->ChangePassword("e", TORBKdfSetting(), log);
  EXPECT_EQ(TORBDatabase::FileKdf(file), TORBKdfSetting());
  auto last = Database("e", 0);
  ExpectSame(*last);
}

TEST_F(Rebuild, StoppingKeepsTheOldFileAndAChangeThatFailedRaises) {
  const std::vector<uint8_t> before = orbtest::ReadFile(file);
  std::string log;
  db->OnRepairProgress = [](TORBDatabase&, int p, bool& cont) { cont = p < 40; };
  EXPECT_FALSE(db->RepairDatabase(log));
  EXPECT_EQ(log, "Terminated by User.\n");
  db->OnChangePasswordProgress = [](TORBDatabase&, int p, bool& cont) { cont = p < 40; };
  EXPECT_EQ(orbtest::MessageOf([&] { db->ChangePassword("new", log); }),
            "The database password was not changed: Terminated by User.\n - Native error: 32073");
  EXPECT_EQ(db->Password, "old");
  EXPECT_EQ(orbtest::ReadFile(file), before);
  EXPECT_FALSE(LeftoverFiles());
}

// A page that fails its check fails a password change, whatever page it is,
// and the old file stays as it was.
TEST_F(Rebuild, ADamagedPageFailsAChangeAndKeepsTheOldFile) {
  const std::vector<uint8_t> healthy = orbtest::ReadFile(file);
  for (uint16_t type : {10, 11, 12}) {  // record, BLOB, index
    orbtest::WriteFile(file, healthy);
    Damage(file, type, 1);
    const std::vector<uint8_t> damaged = orbtest::ReadFile(file);
    std::string log;
    auto d = Database("old", 0);
    EXPECT_EQ(orbtest::CodeOf([&] { d->ChangePassword("new", log); }), 30446) << type;
    EXPECT_EQ(d->Password, "old");
    EXPECT_EQ(orbtest::ReadFile(file), damaged) << type;
    EXPECT_FALSE(LeftoverFiles());
  }
}

// Memo and BLOB chains and several indexes come through changes between
// ciphers, derivations and no encryption at all, each file checking clean.
TEST_F(Rebuild, ChangesBetweenCiphersAndNoEncryptionLeaveACleanFile) {
  const auto memos = [&](TORBDatabase& d, bool fill) {
    TORBTable t;
    t.SetDatabaseName(d.DatabaseName());
    t.SetTableName("Memos");
    if (fill) {
      t.FieldDefs().Add("Key", TFieldType::ftInteger, 0, true);
      t.FieldDefs().Add("Title", TFieldType::ftString, 30);
      t.FieldDefs().Add("Body", TFieldType::ftMemo);
      t.IndexDefs().Add("KeyI", "Key", ixPrimary);
      t.IndexDefs().Add("TitleI", "Title", ixCaseInsensitive);
      t.IndexDefs().Add("BothI", "Title;Key", ixDescending);
      t.CreateTable();
      t.Open();
      for (int i = 0; i < 300; ++i) {
        t.Append();
        t.FieldByName("Key").SetAsInteger(i);
        t.FieldByName("Title").SetAsString("T" + std::to_string(i % 17));
        t.FieldByName("Body").SetAsString(std::string(static_cast<size_t>(i * 37 % 9000), char('a' + i % 26)));
        t.Post();
      }
    } else {
      t.Open();
    }
    std::vector<std::string> rows;
    for (const char* index : {"TitleI", "BothI"}) {
      t.SetIndexName(index);
      for (t.First(); !t.Eof(); t.Next())
        rows.push_back(t.FieldByName("Key").AsString() + "|" + t.FieldByName("Body").AsString());
    }
    t.Close();
    d.Close();
    return rows;
  };
  auto first = Database("old", 0);
  const std::vector<std::string> before = memos(*first, true);
  struct Step {
    std::string password;
    uint8_t cipher;
    TORBKdfSetting kdf;
  };
  const Step steps[] = {{"", 0, {}}, {"p1", 3, {}}, {"p2", 5, kSmallArgon}, {"p3", 1, {}}, {"", 0, {}}, {"p4", 7, kSmallArgon}};
  std::string password = "old";
  for (const Step& step : steps) {
    std::string log;
    Database(password, 0)->ReEncryptDatabase(step.password, step.cipher, step.kdf, log);
    EXPECT_EQ(log, "");
    password = step.password;
    const auto check = orbtest::RunOrb({"check", file, "--password", password.empty() ? "none" : password});
    EXPECT_EQ(check.out, "ok\n") << step.cipher << " " << check.err;
    auto d = Database(password, 0);
    EXPECT_EQ(memos(*d, false), before) << int(step.cipher);
  }
  EXPECT_EQ(TORBDatabase::FileKdf(file), kSmallArgon);
  auto last = Database(password, 0);
  ExpectSame(*last);
}

TORBVariant Int(int i) {
  TORBVariant v;
  v.SetInteger(i, stInteger);
  return v;
}

TORBVariant Str(const std::string& s) {
  TORBVariant v;
  v.SetString(s);
  return v;
}

// Indexes of every kind (unique, case-insensitive, descending over two
// columns, long values tying on their kept prefixes) are rebuilt from keys
// spilled to runs: each gives the same rows in the same order, finds and
// numbers the same records, and goes on taking rows.
TEST_F(Rebuild, RepairRebuildsEveryIndexWithTheSameAnswers) {
  struct Budget {
    size_t was = TORBRebuildOptions::DefaultIndexKeyMemory;
    Budget() { TORBRebuildOptions::DefaultIndexKeyMemory = 16384; }
    ~Budget() { TORBRebuildOptions::DefaultIndexKeyMemory = was; }
  } budget;
  const auto people = [&](TORBDatabase& d, bool fill) {
    TORBTable t;
    t.SetDatabaseName(d.DatabaseName());
    t.SetTableName("People");
    if (fill) {
      t.FieldDefs().Add("Code", TFieldType::ftInteger);
      t.FieldDefs().Add("Name", TFieldType::ftString, 60);
      t.FieldDefs().Add("City", TFieldType::ftString, 20);
      t.FieldDefs().Add("Born", TFieldType::ftDate);
      t.IndexDefs().Add("CodeU", "Code", ixUnique);
      t.IndexDefs().Add("NameI", "Name");
      t.IndexDefs().Add("CityI", "City", ixCaseInsensitive);
      t.IndexDefs().Add("BornName", "Born;Name").DescFields = "Born";
      t.CreateTable();
      t.Open();
      d.StartTransaction();
      for (int i = 0; i < 900; ++i) {
        t.Append();
        t.FieldByName("Code").SetAsInteger(i * 7919 % 900);
        if (i % 50 != 0) t.FieldByName("Name").SetAsString("a-long-shared-prefix-" + std::to_string(i * 31 % 97));
        t.FieldByName("City").SetAsString((i % 2 ? "city" : "CITY") + std::to_string(i % 13));
        t.FieldByName("Born").SetAsString("2020-01-" + std::to_string(10 + i % 19));
        t.Post();
      }
      d.Commit();
      t.SetIndexName("CodeU");
      for (int code = 0; code < 900; code += 11)
        if (t.FindKey({Int(code)})) t.Delete();
    } else {
      t.Open();
    }
    std::vector<std::string> answers;
    const auto row = [&] {
      return std::to_string(t.RecNo()) + ":" + t.FieldByName("Code").AsString() + "|" +
             t.FieldByName("Name").AsString() + "|" + t.FieldByName("City").AsString() + "|" +
             t.FieldByName("Born").AsString();
    };
    for (const char* index : {"CodeU", "NameI", "CityI", "BornName"}) {
      t.SetIndexName(index);
      for (t.First(); !t.Eof(); t.Next()) answers.push_back(row());
    }
    t.SetIndexName("NameI");
    for (int k = 0; k < 97; k += 5) {
      answers.push_back(t.FindKey({Str("a-long-shared-prefix-" + std::to_string(k))}) ? row() : "none");
      t.FindNearest({Str("a-long-shared-prefix-" + std::to_string(k) + "5")});
      answers.push_back(t.Eof() ? "eof" : row());
    }
    t.SetIndexName("CityI");
    answers.push_back(t.FindKey({Str("CiTy7")}) ? row() : "none");
    if (!fill) {
      // New rows go on finding their place; a repeated code is refused.
      t.Append();
      t.FieldByName("Code").SetAsInteger(100000);
      t.FieldByName("Name").SetAsString("a-long-shared-prefix-50x");
      t.Post();
      t.SetIndexName("NameI");
      EXPECT_TRUE(t.FindKey({Str("a-long-shared-prefix-50x")}));
      t.Append();
      t.FieldByName("Code").SetAsInteger(1);
      EXPECT_NE(orbtest::MessageOf([&] { t.Post(); }).find("Duplicate found"), std::string::npos);
      t.Cancel();
    }
    t.Close();
    d.Close();
    return answers;
  };
  const std::vector<std::string> before = people(*Database("old", 0), true);
  std::string log;
  ASSERT_TRUE(db->RepairDatabase(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(people(*Database("old", 0), false), before);
  const auto check = orbtest::RunOrb({"check", file, "--password", "old"});
  EXPECT_EQ(check.out, "ok\n") << check.err;
  ExpectSame(*Database("old", 0));
}

// A source whose record was damaged into repeating another's value in a
// unique index: repair stops on the row that repeats it, naming it by its
// place in the source, and the file stays as it was.
TEST_F(Rebuild, ARepeatedUniqueKeyStopsTheRepairOnTheRowThatRepeatsIt) {
  const std::string plain = dir.file("u.orb");
  auto d = std::make_unique<TORBDatabase>();
  d->SetDatabaseName("u");
  d->SetDatabaseFileName(plain);
  d->SilentMode = true;
  d->CreateDatabase();
  {
    TORBTable t;
    t.SetDatabaseName("u");
    t.SetTableName("U");
    t.FieldDefs().Add("Code", TFieldType::ftString, 12);
    t.IndexDefs().Add("CodeU", "Code", ixUnique);
    t.CreateTable();
    t.Open();
    d->StartTransaction();
    for (int i = 0; i < 1000; ++i) {
      t.Append();
      char code[16];
      std::snprintf(code, sizeof code, "code-%04d", i);
      t.FieldByName("Code").SetAsString(code);
      t.Post();
    }
    d->Commit();
    t.Close();
  }
  d->Close();
  // The record, not the index entry: pages of type 10 only (the file is not encrypted).
  std::vector<uint8_t> bytes = orbtest::ReadFile(plain);
  const std::string from = "code-0700", to = "code-0300";
  bool patched = false;
  for (size_t page = 380; page + 4096 <= bytes.size() && !patched; page += 4096) {
    if (bytes[page + 8] != 10) continue;
    auto at = std::search(bytes.begin() + static_cast<long>(page), bytes.begin() + static_cast<long>(page + 4096),
                          from.begin(), from.end());
    if (at == bytes.begin() + static_cast<long>(page + 4096)) continue;
    std::copy(to.begin(), to.end(), at);
    patched = true;
  }
  ASSERT_TRUE(patched);
  orbtest::WriteFile(plain, bytes);
  std::string log;
  const std::string message = orbtest::MessageOf([&] { d->RepairDatabase(log); });
  EXPECT_EQ(message.rfind("Cannot write record #701 of table \"U\" to the new file: Constraint unique '", 0), 0u)
      << message;
  EXPECT_NE(message.find("violated. Duplicate found."), std::string::npos) << message;
  EXPECT_EQ(orbtest::ReadFile(plain), bytes);
  EXPECT_FALSE(std::filesystem::exists(plain + ".tmp"));
}

// A disk that fills up: writes past a size limit fail. The rebuild raises,
// the old file is as it was and the new one is gone.
TEST_F(Rebuild, AFullDiskKeepsTheOldFile) {
  const std::vector<uint8_t> before = orbtest::ReadFile(file);
  for (int mode : {0, 1, 2}) {
    const bool repair = mode == 0;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{before.size() / 8, before.size() / 8};
      setrlimit(RLIMIT_FSIZE, &limit);
      int status = 0;
      std::string log, message;
      try {
        if (repair) db->RepairDatabase(log);
        else if (mode == 1) db->ChangePassword("new", log);
        else db->ChangePassword("new", kSmallArgon, log);
        status = 3;  // it claimed success
      } catch (const std::exception& e) {
        message = e.what();
      }
      if (message.empty() && status == 0) status = 4;
      if (status) std::fprintf(stderr, "repair=%d status=%d log=%s\n", repair, status, log.c_str());
      _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "repair " << repair << " status " << status;
    EXPECT_EQ(orbtest::ReadFile(file), before);
    EXPECT_FALSE(LeftoverFiles());
  }
  auto d = Database("old", 0);
  ExpectSame(*d);
}

// The process ends at a mutating file call of a password change (writes,
// flushes, the rename over the old file): afterwards the file opens, under
// the old password or the new one, with every row.
void Rebuild::CrashAnywhere(const Change& change) {
  const std::vector<uint8_t> before = orbtest::ReadFile(file);
  TORBFaultEnv env;
  int64_t total = 0;
  {
    // Count the calls of a whole change on a copy.
    const std::string copy = dir.file("count.orb");
    orbtest::WriteFile(copy, before);
    TORBDatabase d;
    d.SetDatabaseName("count");
    d.SetDatabaseFileName(copy);
    d.Password = "old";
    d.SilentMode = true;
    std::string log;
    TORBEnv::SetCurrent(&env);
    env.Arm(TORBFaultEnv::Mode::FailOnce, INT64_MAX);  // counts, never fails
    change(d, log);
    total = env.Calls();
    TORBEnv::SetCurrent(nullptr);
  }
  ASSERT_GT(total, 10);
  std::vector<int64_t> points;
  // Calls count from 0.
  for (int64_t n = 0; n < total; n += std::max<int64_t>(1, total / 24)) points.push_back(n);
  for (int64_t n = std::max<int64_t>(0, total - 8); n < total; ++n) points.push_back(n);  // the replace
  int asOld = 0, asNew = 0;
  for (int64_t n : points) {
    orbtest::WriteFile(file, before);
    std::error_code ec;
    for (const char* extra : {".tmp", ".tmp-journal", "-journal"}) std::filesystem::remove(file + extra, ec);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TORBEnv::SetCurrent(&env);
      env.Arm(TORBFaultEnv::Mode::Crash, n);
      std::string log;
      try {
        change(*db, log);
      } catch (...) {
        _exit(5);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << n;
    EXPECT_TRUE(WEXITSTATUS(status) == TORBFaultEnv::kCrashExitCode || WEXITSTATUS(status) == 0)
        << "call " << n << " status " << WEXITSTATUS(status);
    auto old = Database("old", 0);
    const bool oldOpens = orbtest::CodeOf([&] { old->Open(); }) == 0;
    ++(oldOpens ? asOld : asNew);
    auto opened = oldOpens ? std::move(old) : Database("new", 0);
    if (!oldOpens) {
      ASSERT_EQ(orbtest::CodeOf([&] { opened->Open(); }), 0) << "neither password opens after call " << n;
    }
    TORBTable t;
    t.SetDatabaseName(opened->DatabaseName());
    t.SetTableName("LC");
    t.Open();
    EXPECT_EQ(Rows(t), expected) << "after call " << n;
    if (!oldOpens) {
      EXPECT_EQ(opened->Kdf, TORBDatabase::FileKdf(file));
    }
    t.Close();
    opened->Close();
  }
  // Crashes before the rename leave the old database, the last ones the new.
  EXPECT_GT(asOld, 0);
  EXPECT_GT(asNew, 0);
}

TEST_F(Rebuild, ACrashAnywhereLeavesTheOldOrTheNewDatabase) {
  CrashAnywhere([](TORBDatabase& d, std::string& log) { d.ChangePassword("new", log); });
}

// The same for a switch of the key derivation (the way back is the same
// rebuild with the other setting).
TEST_F(Rebuild, ACrashAnywhereInADerivationSwitchLeavesTheOldOrTheNewDatabase) {
  CrashAnywhere([](TORBDatabase& d, std::string& log) { d.ChangePassword("new", kSmallArgon, log); });
}

TEST_F(Rebuild, ALeftoverFileIsNeitherUsedNorDeleted) {
  const std::vector<uint8_t> before = orbtest::ReadFile(file);
  orbtest::WriteFile(file + ".tmp", {'m', 'i', 'n', 'e'});
  std::string log;
  EXPECT_EQ(orbtest::CodeOf([&] { db->RepairDatabase(log); }), 32072);
  EXPECT_EQ(orbtest::ReadFile(file + ".tmp"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(orbtest::ReadFile(file), before);
  // A wrong password is found before any file is made.
  std::filesystem::remove(file + ".tmp");
  auto wrong = Database("nope", 0);
  EXPECT_EQ(orbtest::CodeOf([&] { wrong->RepairDatabase(log); }), 30445);
  EXPECT_FALSE(LeftoverFiles());
}

}  // namespace

namespace {

TEST_F(Rebuild, AFileNotClosedCorrectlyIsRepairedWhenTheUserAgrees) {
  std::vector<uint8_t> bytes = orbtest::ReadFile(file);
  bytes[42] = 1;  // the header's file state: a commit was being written
  orbtest::WriteFile(file, bytes);
  for (bool agree : {false, true}) {
    auto d = Database("old", 0);
    d->SilentMode = false;
    int asked = 0;
    d->OnNeedRepair = [&](TORBDatabase&, bool& doRepair) {
      ++asked;
      doRepair = agree;
    };
    d->Open();
    EXPECT_EQ(asked, 1);
    d->Close();
    EXPECT_EQ(orbtest::ReadFile(file)[42], agree ? 2 : 1);
    EXPECT_FALSE(LeftoverFiles());
  }
  auto d = Database("old", 0);
  d->SilentMode = false;
  d->OnNeedRepair = [](TORBDatabase&, bool&) { ADD_FAILURE() << "asked again"; };
  ExpectSame(*d);
}

}  // namespace
