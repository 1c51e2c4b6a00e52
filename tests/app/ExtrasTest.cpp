// Clipboard clearing, secrets in memory, strength, the health check, CSV
// import and the export of the whole vault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultRowModel.h"
#include "VaultSettings.h"
#include "VaultStrength.h"
#include "orb/ORBVariant.h"

using namespace passvlt;
using namespace orb;

namespace {

// SetUp first creates the vault with one TKeyLedger using the ui.newVault answers. It then opens
// the same file with a second one, with "program" scripted as the password, and FormCreate must
// return Ready. platform.today is a fixed day counted from kDateTimeEpochDay, so the expected
// dates in these tests do not change.
class Extras : public ::testing::Test {
 protected:
  struct Row {
    const char* service;
    const char* user;
    const char* password;
    const char* cat;
    // DateCycle as a day offset from platform.today.
    int cycleFromToday;
  };
  void SetUp() override {
    platform.today = DayNumber(2027, 3, 1) - kDateTimeEpochDay;
    ui.newVault = TVaultUI::TNewVault{"program", "program", "Q", "A", 30};
    ASSERT_TRUE(std::make_unique<TKeyLedger>(ui, platform, dir.file("v"))->CreateVault());
    ui.passwords = {"program"};
    v = std::make_unique<TKeyLedger>(ui, platform, dir.file("v"));
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  }
  // Add always sets DateSet ten days before today.
  void Add(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      v->PWT.Append();
      v->PWT.FieldByName("Service").SetAsString(r.service);
      v->PWT.FieldByName("UserName").SetAsString(r.user);
      v->PWT.FieldByName("Password").SetAsString(r.password);
      v->PWT.FieldByName("CAT").SetAsString(r.cat);
      v->PWT.FieldByName("DateSet").SetAsDateTime(platform.today - 10);
      v->PWT.FieldByName("DateCycle").SetAsDateTime(platform.today + r.cycleFromToday);
      v->PWT.Post();
    }
  }
  std::vector<std::string> Services() { return ListedServices(*v); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedger> v;
};

using Names = std::vector<std::string>;

TEST_F(Extras, CopiedPasswordIsClearedAfterTheDelayOnlyWhileTheClipboardStillHoldsIt) {
  Add({{"Mail", "me", "  Rowan0Mist ", "", 30}});
  v->SortMenuClick(0);
  // The click copies the current row's password and marks the clipboard content as secret.
  v->XDBGrid1IndicatorClick(true);
  EXPECT_EQ(ui.clipboard, "Rowan0Mist");
  EXPECT_TRUE(ui.clipboardSecret);
  // With the default 10 seconds, 9999 ms leaves 1 ms. Adding that last 1 ms brings the total to
  // 10000, and Tick then clears the clipboard and returns true.
  platform.nowMs += 9999;
  EXPECT_FALSE(v->Clipboard.Tick());
  EXPECT_EQ(ui.clipboard, "Rowan0Mist");
  EXPECT_EQ(*v->Clipboard.MsLeft(), 1);
  platform.nowMs += 1;
  EXPECT_TRUE(v->Clipboard.Tick());
  EXPECT_EQ(ui.clipboard, "");
  EXPECT_EQ(ui.clipboardClears, 1);

  // The user copied something else meanwhile: it is left alone.
  v->XDBGrid1IndicatorClick(true);
  // Simulates the user copying something else before the delay ends.
  ui.clipboard = "a note of my own";
  platform.nowMs += 60000;
  // The timer still ends, but the foreign text stays and the clear count stays at 1.
  EXPECT_TRUE(v->Clipboard.Tick());
  EXPECT_EQ(ui.clipboard, "a note of my own");
  EXPECT_EQ(ui.clipboardClears, 1);

  // A delay of 0 never clears by time; lock (Close) clears at once.
  v->ClipboardSeconds = 0;
  v->XDBGrid1IndicatorClick(true);
  platform.nowMs += 3600000;
  EXPECT_FALSE(v->Clipboard.Tick());
  EXPECT_EQ(ui.clipboard, "Rowan0Mist");
  // Close clears the clipboard at once and leaves nothing pending.
  v->Close();
  EXPECT_EQ(ui.clipboard, "");
  EXPECT_FALSE(v->Clipboard.Pending());
}

TEST(Secret, WipedBuffersHoldNoPasswordBytes) {
  // Returns true when all n bytes from p are zero.
  const auto allZero = [](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  TSecret s("correct horse battery staple");
  const char* buffer = s.Buffer();
  const size_t capacity = s.Capacity();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(s, "correct horse battery staple");
  EXPECT_FALSE(s == "correct horse battery stapl");
  s = "short";  // reuses the buffer: the old tail must not linger
  EXPECT_EQ(s.Buffer(), buffer);
  // Every byte from index 5 up to the capacity must be zero.
  EXPECT_TRUE(allZero(buffer + 5, capacity - 5));
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(allZero(buffer, capacity));

  // Moving leaves the source empty with a null buffer.
  TSecret moved(TSecret("Vault!Fern42"));
  TSecret target = std::move(moved);
  EXPECT_EQ(target, "Vault!Fern42");
  EXPECT_TRUE(moved.empty());  // NOLINT: a moved-from secret is empty
  EXPECT_EQ(moved.Buffer(), nullptr);
  // Trimmed drops the leading and trailing spaces.
  EXPECT_EQ(TSecret("  padded ").Trimmed(), "padded");

  // A plain string that held a password: its whole buffer is zeroed, even
  // past a shorter later value.
  std::string plain(64, 'p');
  // The capacity of 64 or more is kept after the shorter assignment; the ASSERT on the next lines
  // confirms this before the wipe is checked.
  plain = "x";
  const char* data = plain.data();
  const size_t cap = plain.capacity();
  ASSERT_GE(cap, 64u);
  WipeString(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(allZero(data, cap));

  // SecretDigest gives the same value for the same text and distinguishes case.
  EXPECT_EQ(SecretDigest("same"), SecretDigest("same"));
  EXPECT_NE(SecretDigest("same"), SecretDigest("Same"));
}

TEST(Strength, LabelsOfKnownPasswords) {
  const std::pair<const char*, const char*> cases[] = {
      {"password", "Very weak"},
      {"Summer2024", "Very weak"},
      {"Pinecone!", "Very weak"},
      {"QuietLark!", "Weak"},
      {"kettle-Harbour", "Weak"},
      {"Tr0ub4dor&3", "Fair"},
      {"k9$Lm2#Qp", "Fair"},
      {"correct horse battery staple", "Strong"},
      {"x7#Vq!9mZ$2pLw@4", "Very strong"},
  };
  for (const auto& [password, label] : cases) EXPECT_EQ(EstimateStrength(password).Label, label) << password;
  // An empty password scores 0 bits.
  EXPECT_EQ(EstimateStrength("").Bits, 0);
  // Text() joins the label and the bit count as "label, N bits".
  EXPECT_EQ(EstimateStrength("Tr0ub4dor&3").Text(), "Fair, 47 bits");
}

TEST_F(Extras, HealthFindsReusedWeakAndDuePasswordsAndFiltersTheList) {
  // Bank, Shop and shop share one password, so they are reused. Forum is weak, and Mail's
  // DateCycle is one day past. Router (* category, -400), Library (due today) and Notes (no
  // password) are not reported.
  Add({{"Bank", "ann", "x7#Vq!9mZ$2pLw@4", "Banking", 30},
       {"Shop", "ann", "x7#Vq!9mZ$2pLw@4", "WEB", 30},
       {"shop", "ann2", "x7#Vq!9mZ$2pLw@4", "WEB", 30},  // same service, other spelling
       {"Forum", "bo", "Summer2024", "WEB", 30},
       {"Mail", "cy", "zQ7!vR3#mK8@wT5^", "EMail", -1},
       {"Router", "admin", "k9$Lm2#Qp-and-more!", "*Home", -400},  // never ages
       {"Library", "", "correct horse battery staple", "", 0},        // due today is not past
       {"Notes", "", "", "", 30}});                                    // no password
  const THealthReport report = v->PasswordHealth();
  std::vector<std::string> lines;
  for (const THealthItem& i : report.Items) lines.push_back(i.Service + "|" + i.UserName + "|" + i.Problems());
  std::sort(lines.begin(), lines.end());  // "Shop" and "shop" tie in the service order
  EXPECT_EQ(lines, (Names{"Bank|ann|reused on Shop", "Forum|bo|weak (Very weak, 15 bits)",
                          "Mail|cy|past its DateCycle 2027-02-28", "Shop|ann|reused on Bank", "shop|ann2|reused on Bank"}));
  // The counts are three reused records, one weak and one past due.
  EXPECT_EQ(report.Summary(), "Password health: 3 reused, 1 weak, 1 past their DateCycle.");

  v->SortMenuClick(0);
  // When problems exist, the list is filtered to the flagged records and FilterLabel shows the
  // summary.
  EXPECT_TRUE(v->HealthViewClick());
  Names shown = Services();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (Names{"Bank", "Forum", "Mail", "Shop", "shop"}));
  EXPECT_EQ(v->FilterLabel, report.Summary());
  // Clearing the filter brings back all eight records.
  v->BitBtn2Click();
  EXPECT_EQ(Services().size(), 8u);
}

TEST_F(Extras, HealthOfAHealthyVaultSaysSoAndLeavesTheList) {
  Add({{"Mail", "cy", "zQ7!vR3#mK8@wT5^", "EMail", 5}});
  // With no problems it returns false, shows the message and sets no filter.
  EXPECT_FALSE(v->HealthViewClick());
  EXPECT_EQ(ui.messages.back(), "Password health: no reused, weak or due passwords.");
  EXPECT_FALSE(v->PWT.Filtered());
}

TEST(CsvImport, EachLayoutGivesTheExpectedRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> mapping;
    std::vector<std::string> expected;  // service|user|password|description|category
  };
  // Case 1: the row without a name takes its URL as service, the URL goes into the description and
  // "" becomes one quote. Case 2: the leading byte-order mark is skipped and the notes follow the
  // URL after a newline. Case 3 uses the URL as service. Case 4 maps by header names, one of which
  // contains ";".
  const Case cases[] = {
      {"name,url,username,password",
       "name,url,username,password\r\nMail,https://mail.example.org/,me@example.org,p1\r\n"
       ",https://shop.example.com/login,ann,\"p,\"\"2\"\"\"\r\n",
       {},
       {"Mail|me@example.org|p1|https://mail.example.org/|", "https://shop.example.com/login|ann|p,\"2\"|https://shop.example.com/login|"}},
      {"Title,Username,Password,URL,Notes,Group",
       "\xEF\xBB\xBF\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"Group\"\n"
       "\"Bank\",\"ann\",\"pw\",\"https://bank.example\",\"PIN in the safe\nsecond line\",\"Banking\"\n"
       "\"Forum\",\"bo\",\"x\",\"\",\"\",\"\"\n",
       {},
       {"Bank|ann|pw|https://bank.example\nPIN in the safe\nsecond line|Banking", "Forum|bo|x||"}},
      {"url,username,password (no name column)",
       "url,username,password\nhttps://a.example,u,p\n", {}, {"https://a.example|u|p|https://a.example|"}},
      {"generic with a mapping",
       "Site;Who,Login,Secret,Folder\nWiki,wu,s3,Work\n",
       {{"service", "Site;Who"}, {"user", "Login"}, {"password", "Secret"}, {"category", "Folder"}},
       {"Wiki|wu|s3||Work"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const TImportRecord& r : PlanImport(c.text, c.mapping).Records)
      got.push_back(r.Service + "|" + r.UserName + "|" + r.Password.Str() + "|" + r.Description + "|" + r.Category);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Spaces around "=" and after the comma are dropped. An unknown key throws invalid_argument.
  EXPECT_EQ(ParseMappingText("service=Site;Who, password = Secret").at("password"), "Secret");
  EXPECT_THROW(ParseMappingText("colour=Red"), std::invalid_argument);
}

TEST(CsvImport, MalformedFilesAreRefusedWithTheLineNumber) {
  const std::string longPassword(46, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"name,username,password\nA,u,p\nB,u\"v,p\n", "line 3: a quote inside a field that does not start with one"},
      {"name,username,password\nA,\"u\nv,p\n", "line 2: a quoted field is never closed"},
      {"name,username,password\n\"A\"x,u,p\n", "line 2: text after a closing quote"},
      {"Mail,me,secret\nShop,ann,pw\n", "line 1: no header line naming the columns"},
      {"name,username,password\nA,\"multi\nline\",p\nB,u,\"" + longPassword + "\"\n",
       "line 4: the password is longer than 45 characters"},
      {"name,username,password\nA,u,p,extra\n", "line 2: 4 fields where the header has 3"},
      {"name,username,password\n,u,p\n", "line 2: the record has no name, title or URL"},
      {"name,username,password,group\nA,u,p,a category of more than twenty\n",
       "line 2: the category is longer than 20 characters"},
      {"", "line 1: the file is empty"},
  };
  for (const auto& [text, message] : cases) {
    try {
      PlanImport(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EImportError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << text;
    }
  }
}

TEST_F(Extras, ImportAddsNewRecordsSkipsDuplicatesAndAFaultyFileAddsNothing) {
  Add({{"Mail", "me", "p1", "", 30}});
  const std::string good = Write("good.csv",
                                 "name,url,username,password\nmail,,ME,p1\nShop,,ann,p2\nShop,,ann,p2\nWiki,,wu,p3\n");
  TImportPlan plan = PlanImportFile(good);
  v->MarkDuplicates(plan);
  std::vector<bool> duplicate;
  for (const auto& r : plan.Records) duplicate.push_back(r.Duplicate);
  EXPECT_EQ(duplicate, (std::vector<bool>{true, false, true, false}));
  // Only the two non-duplicates are added.
  EXPECT_EQ(v->ImportRecords(plan), 2);
  v->SortMenuClick(0);
  EXPECT_EQ(Services(), (Names{"Mail", "Shop", "Wiki"}));
  v->PWT.Last();
  ASSERT_EQ(v->PWT.FieldByName("Service").AsString(), "Wiki");
  EXPECT_EQ(v->PWT.FieldByName("Password").AsString(), "p3");
  // Imported records get today as DateSet and today plus the vault's 30 days as DateCycle.
  EXPECT_EQ(static_cast<int>(v->PWT.FieldByName("DateSet").AsDateTime()), platform.today);
  EXPECT_EQ(static_cast<int>(v->PWT.FieldByName("DateCycle").AsDateTime()), platform.today + 30);

  const std::string bad = Write("bad.csv", "name,url,username,password\nNew1,,a,b\nNew2,,a,\"" + std::string(50, 'x') + "\"\n");
  try {
    PlanImportFile(bad);
    ADD_FAILURE() << "accepted";
  } catch (const EImportError& e) {
    EXPECT_EQ(e.Line, 3);
  }
  EXPECT_EQ(Services(), (Names{"Mail", "Shop", "Wiki"}));
}

TEST_F(Extras, ExportAllAsksTheProgramPasswordAndWritesANewPrivateFile) {
  Add({{"Bank, Inc.", "ann", "pa\"ss", "Banking", 30}, {"Mail", "me", "p1", "", 30}});
  const std::string path = dir.file("all.csv");
  ui.passwords = {"wrong"};
  // A wrong password returns false and creates no file.
  EXPECT_FALSE(v->ExportAllClick(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  ui.passwords = {"program"};
  ASSERT_TRUE(v->ExportAllClick(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The comma in the service forces quotes, the embedded quote is doubled and rows end in \r\n.
  // The dates come from Add: today minus 10 and today plus 30.
  EXPECT_EQ(text.str(),
            "Service,User Name,Password,Category,Description,Date Set,DateCycle,Old Password\r\n"
            "\"Bank, Inc.\",ann,\"pa\"\"ss\",Banking,,2027-02-19,2027-03-31,\r\n"
            "Mail,me,p1,,,2027-02-19,2027-03-31,\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The permissions allow only the owner to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What was exported imports again as duplicates only.
  TImportPlan again = PlanImportFile(path);
  v->MarkDuplicates(again);
  EXPECT_EQ(again.ToAdd(), 0);
  ui.passwords = {"program"};
  EXPECT_FALSE(v->ExportAllClick(path));  // never over a file
}

TEST(Settings, DefaultsRoundTripAndLimits) {
  orbtest::TempDir dir;
  // With no settings file, the defaults are 10 seconds, idle lock off and 5 minutes.
  const TVaultSettings d = TVaultSettings::Load(dir.path());
  EXPECT_EQ(d.ClipboardSeconds, 10);
  EXPECT_FALSE(d.IdleLock);
  EXPECT_EQ(d.IdleLockMinutes, 5);
  TVaultSettings s;
  s.ClipboardSeconds = 0;
  s.IdleLock = true;
  s.IdleLockMinutes = 2;
  s.Save(dir.path());
  const TVaultSettings back = TVaultSettings::Load(dir.path());
  EXPECT_EQ(back.ClipboardSeconds, 0);
  EXPECT_TRUE(back.IdleLock);
  EXPECT_EQ(back.IdleLockMinutes, 2);
  // An out-of-range clipboard-seconds is limited to 3600. A non-numeric idle-lock-minutes falls
  // back to 5.
  std::ofstream(dir.path() + "/passvlt.conf") << "clipboard-seconds=99999\nidle-lock-minutes=x\n";
  EXPECT_EQ(TVaultSettings::Load(dir.path()).ClipboardSeconds, 3600);
  EXPECT_EQ(TVaultSettings::Load(dir.path()).IdleLockMinutes, 5);
}

}  // namespace
