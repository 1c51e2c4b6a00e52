// A program's view of the engine: built against the public headers and the
// engine library only, as the vault will be.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBUIPort.h"
#include "orb/ORBVariant.h"

namespace {

// Makes a vault in a fresh temporary folder and fills a table through the components. It then
// checks a case-insensitive Locate and the index order, and finally checks that a wrong password
// cannot reopen the file.
TEST(PublicApi, CreateFillFindAndReadBackThroughTheComponents) {
  char pattern[] = "/tmp/orb-public-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  {
    orb::TORBDatabase db;
    db.SetDatabaseName("vault");
    db.SetDatabaseFileName((dir / "vault.orb").string());
    db.Password = "secret";
    db.SilentMode = true;
    db.CreateDatabase();

    orb::TORBTable t;
    t.SetDatabaseName("vault");
    t.SetTableName("LC");
    t.FieldDefs().Add("Service", orb::TFieldType::ftString, 40, true);
    t.FieldDefs().Add("Notes", orb::TFieldType::ftMemo);
    // Since the index ignores case, walking it gives "Bank" before "mail", even though 'B' < 'm'
    // would hold either way; 392 checks the full order.
    t.IndexDefs().Add("ServiceI", "Service", orb::ixCaseInsensitive);
    t.CreateTable();
    t.SetIndexName("ServiceI");
    t.Open();
    for (const char* s : {"mail", "Bank", "shop"}) {
      t.Append();
      t.FieldByName("Service").SetAsString(s);
      t.FieldByName("Notes").SetAsString(std::string("about ") + s);
      t.Post();
    }
    orb::TORBVariant key;
    key.SetString("BANK");
    // The key "BANK" matches the stored "Bank" only because loCaseInsensitive is passed, and a
    // match leaves the cursor on that record.
    ASSERT_TRUE(t.Locate("Service", {key}, orb::loCaseInsensitive));
    EXPECT_EQ(t.FieldByName("Notes").AsString(), "about Bank");
    std::string order;
    for (t.First(); !t.Eof(); t.Next()) order += t.FieldByName("Service").AsString() + ";";
    EXPECT_EQ(order, "Bank;mail;shop;");
    t.Close();
    db.Close();

    // The file was closed above, so this Open has to check the password again and is expected to
    // throw with the engine's code.
    db.Password = "wrong";
    try {
      db.Open();
      ADD_FAILURE() << "a wrong password opened the database";
    } catch (const orb::EORBException& e) {
      EXPECT_EQ(e.NativeErrorCode(), 30445);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
