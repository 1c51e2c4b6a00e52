// passvlt-cli end to end, every answer from standard input.
#include <gtest/gtest.h>

#include <ctime>

#include "TestSupport.h"

namespace {

// Runs the CLI binary directly, putting --folder and the vault folder before the test's arguments;
// input is fed as standard input.
orbtest::RunResult Cli(const std::string& folder, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), {"--folder", folder});
  return orbtest::RunProgram(PASSVLT_CLI_PATH, args, input);
}

TEST(Cli, InitAddListAndChangePasswordsFromAFreshFolder) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  // program, again, data (empty: the same), question, answer, days (empty: 30)
  auto r = Cli(f, {"init"}, "secret\nsecret\n\nFirst pet?\nRex\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created the vault in " + f + "\n");
  r = Cli(f, {"add", "--service", "Bank, Inc.", "--user", "me", "--category", "Banking", "--password"},
          "secret\nhunter2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"add", "--service", "Mail", "--user", "me@example.org", "--password"}, "secret\nmailpw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // CSV rows end in \r\n. The header is the text before the first one.
  const size_t header = r.out.find("\r\n");
  EXPECT_EQ(r.out.substr(0, header), "Service,User Name,Password,Description,Date Set,DateCycle,CAT,No.");
  // Passwords appear as ******** unless --show-passwords is given.
  EXPECT_NE(r.out.find("\"Bank, Inc.\",me,********,,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  // --show-passwords asks for the program password a second time, so "secret" is sent twice.
  r = Cli(f, {"ls", "--csv", "--show-passwords"}, "secret\nsecret\n");
  EXPECT_NE(r.out.find("hunter2"), std::string::npos) << r.err;
  r = Cli(f, {"show", "Mail"}, "secret\n");
  EXPECT_NE(r.out.find("Password: mailpw\n"), std::string::npos) << r.out;

  // Three wrong passwords: exit 1 with the engine's message.
  r = Cli(f, {"ls"}, "a\nb\nc\n");
  // After the third wrong answer the command gives up with exit 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot open database because incorrect password"), std::string::npos) << r.err;

  // New program password twice, then a separate data password.
  r = Cli(f, {"passwd"}, "secret\nnew one\nnew one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ALL CLEAR:  The administrative and data files have been re-encrypted.\n");
  // Once passwd has set a separate data password, opening asks for the program password and then
  // the data password.
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Mail,me@example.org,********"), std::string::npos) << r.out;
  // The files' key derivation: the test environment's small Argon2id.
  r = Cli(f, {"info"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Admin file: Argon2id (64 KiB, 1 pass)\nData store: Argon2id (64 KiB, 1 pass)\n");

  // A new store becomes the one in use; the old one can be chosen again.
  r = Cli(f, {"store", "create", "work"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  EXPECT_EQ(r.out.find("Mail"), std::string::npos);  // the new store holds the admin file's empty list
  // Selects the original store file in VLTstore again by its path.
  r = Cli(f, {"store", "set", f + "/VLTstore/DOZivevD.orb"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  EXPECT_NE(r.out.find("Mail"), std::string::npos);

  // An unknown command is a usage error (exit 2). A folder with no vault fails with exit 1.
  EXPECT_EQ(Cli(f, {"frobnicate"}, "").status, 2);
  EXPECT_EQ(Cli(dir.file("empty"), {"ls"}, "").status, 1);
}

}  // namespace

namespace {

// Adds days × 86400 seconds to the current time, converts the result to local time and formats it
// as YYYY-MM-DD. For example, days = 7 gives the date one week from now. The cast to time_t
// happens before the multiplication, so the product is computed as time_t rather than int.
std::string IsoDaysFromToday(int days) {
  const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The first column of each CSV row after the header.
std::vector<std::string> Services(const std::string& csv) {
  std::vector<std::string> out;
  size_t at = csv.find("\r\n");
  // Walks from one \r\n to the next. The at + 2 < size test stops when a break ends the text, so a
  // trailing \r\n adds no empty row. A last row without a break runs to the end, because next is
  // npos.
  while (at != std::string::npos && at + 2 < csv.size()) {
    const size_t next = csv.find("\r\n", at + 2);
    const std::string row = csv.substr(at + 2, next - at - 2);
    out.push_back(row.substr(0, row.find(',')));
    at = next;
  }
  return out;
}

TEST(Cli, ListingsSortFilterFindAndEdit) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  ASSERT_EQ(Cli(f, {"init"}, "pw\npw\n\nQ\nA\n7\n").status, 0);
  struct Row {
    const char* service;
    const char* user;
    const char* cat;
    int set, reset;
  };
  // set and reset are day offsets from today for DateSet and DateCycle. mail's category starts
  // with *.
  for (const Row& r : {Row{"bank", "Alice", "Banking", -10, 10}, Row{"Bank B", "bob", "Banking", -40, 45},
                       Row{"mail", "carol", "*Banking", -10, 5}, Row{"Zeta", "Dave", "", -10, 80},
                       Row{"alpha", "eve", "Email", -100, 200}}) {
    std::vector<std::string> args = {"add", "--service", r.service, "--user", r.user, "--date-set",
                                     IsoDaysFromToday(r.set), "--date-reset", IsoDaysFromToday(r.reset), "--password"};
    // The category goes in before the last element, so "--password" stays last and still reads its
    // value from input. Zeta gets no category.
    if (*r.cat) args.insert(args.end() - 1, {"--category", r.cat});
    const auto added = Cli(f, args, std::string("pw\n") + "pw-of-" + r.service + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
  }
  const auto ls = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"ls", "--csv"});
    const auto r = Cli(f, extra, "pw\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return Services(r.out);
  };
  using Names = std::vector<std::string>;
  // The default order is by service, ignoring case.
  EXPECT_EQ(ls({}), (Names{"alpha", "bank", "Bank B", "mail", "Zeta"}));
  // Sorted by DateSet: alpha (-100), then Bank B (-40), then bank, mail and Zeta, which tie at -10
  // and keep service order.
  EXPECT_EQ(ls({"--sort", "set"}), (Names{"alpha", "Bank B", "bank", "mail", "Zeta"}));
  // set-r reverses the whole order, the tied records included.
  EXPECT_EQ(ls({"--sort", "set-r"}), (Names{"Zeta", "mail", "bank", "Bank B", "alpha"}));
  // Sorted by user, ignoring case: Alice, bob, carol, Dave, eve.
  EXPECT_EQ(ls({"--sort", "user"}), (Names{"bank", "Bank B", "mail", "Zeta", "alpha"}));
  EXPECT_EQ(ls({"--sort", "category"}).back(), "alpha");
  // mail matches "bank" only through its category "*Banking", so search also looks at the category
  // and ignores case.
  EXPECT_EQ(ls({"--search", "bank"}), (Names{"bank", "Bank B", "mail"}));
  // "*Banking" does not count as Banking, so mail is left out.
  EXPECT_EQ(ls({"--category", "Banking"}), (Names{"bank", "Bank B"}));
  // Repeating --category combines the categories, so records from either one are listed.
  EXPECT_EQ(ls({"--category", "Banking", "--category", "Email"}), (Names{"alpha", "bank", "Bank B"}));
  // Of the three records set 10 days ago, bank and Zeta are listed. mail is not, because its
  // category starts with *. alpha (100 days) and Bank B (40 days) are not listed either.
  EXPECT_EQ(ls({"--age", "30"}), (Names{"bank", "Zeta"}));
  // The DateCycle offsets are bank 10, Bank B 45 and mail 5 (its * category keeps it out), so with
  // a limit of 60 only bank and Bank B pass. Zeta (80) and alpha (200) fall outside.
  EXPECT_EQ(ls({"--age", "reset60"}), (Names{"bank", "Bank B"}));
  // All five records come back, so this combination filters nothing.
  EXPECT_EQ(ls({"--search", "bank", "--category", "None"}).size(), 5u);

  // Matching ignores case. --next skips the first hit, bank, and prints Bank B.
  auto r = Cli(f, {"find", "BANK", "--next"}, "pw\n");
  EXPECT_EQ(r.out, "Bank B\n");
  r = Cli(f, {"find", "nothing"}, "pw\n");
  // A miss prints its message on stdout and still exits 1.
  EXPECT_EQ(r.out, "SEARCH END:  Search item not found.\n");
  EXPECT_EQ(r.status, 1);

  // Add's own dates: today and today + the vault's 7 days.
  r = Cli(f, {"add", "--service", "fresh"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"show", "fresh"}, "pw\n");
  EXPECT_NE(r.out.find("DateSet: " + IsoDaysFromToday(0) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DateCycle: " + IsoDaysFromToday(7) + "\n"), std::string::npos) << r.out;

  // 46 characters is one past the limit, so the command fails with exit 1.
  r = Cli(f, {"edit", "fresh", "--password", "--category", "Web"}, "pw\n" + std::string(46, 'x') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at most 45 characters"), std::string::npos) << r.err;
  r = Cli(f, {"edit", "fresh", "--generate", "16"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"move-to-old", "fresh"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"rm", "fresh"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the five records from the loop remain after fresh is removed.
  EXPECT_EQ(ls({}).size(), 5u);
  EXPECT_EQ(Cli(f, {"show", "nobody"}, "pw\n").status, 1);
  EXPECT_EQ(Cli(f, {"ls", "--age", "45"}, "pw\n").status, 2);
}

}  // namespace

namespace {

TEST(Cli, GenerateBackupAndCompact) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  // generate works before init; it needs no vault and no password.
  auto r = Cli(f, {"generate", "--length", "24", "--numbers", "--symbols"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  // 24 password characters followed by "\n".
  ASSERT_EQ(r.out.size(), 25u);  // the password alone, then a line break
  EXPECT_EQ(r.out.find('\''), std::string::npos);
  // generate with no length is a usage error.
  EXPECT_EQ(Cli(f, {"generate"}, "").status, 2);
  ASSERT_EQ(Cli(f, {"init"}, "pw\npw\n\nQ\nA\n\n").status, 0);
  r = Cli(f, {"backup"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The backup message goes to stderr and names the copy in VLTstore.
  EXPECT_NE(r.err.find("has been backed-up as " + f + "/VLTstore/DOZivevDBK1.orb."), std::string::npos) << r.err;
  r = Cli(f, {"compact"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("has been compacted."), std::string::npos) << r.err;
  EXPECT_EQ(Cli(f, {"repair"}, "pw\n").status, 0);
}

}  // namespace

namespace {

TEST(Cli, TotpPrintsTheCodeAtAGivenTimeAndListingsMaskTheKey) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  ASSERT_EQ(Cli(f, {"init"}, "secret\nsecret\n\nQ?\nA\n\n").status, 0);
  // The description has two lines, and the second is the key URI with digits=8.
  const std::string uri = "otpauth://totp/Bank:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
  ASSERT_EQ(Cli(f, {"add", "--service", "Bank", "--description", "branch 12\n" + uri, "--password"}, "secret\npw\n").status, 0);
  ASSERT_EQ(Cli(f, {"add", "--service", "Odd", "--description", "otpauth://totp/x?secret=GEZDGNBV&digits=9", "--password"},
                "secret\npw\n").status, 0);
  ASSERT_EQ(Cli(f, {"add", "--service", "Plain", "--password"}, "secret\npw\n").status, 0);

  for (const auto& [at, code] : std::vector<std::pair<std::string, std::string>>{
           {"59", "94287082"}, {"1111111109", "07081804"}, {"20000000000", "65353130"}}) {
    const auto r = Cli(f, {"totp", "Bank", "--at", at}, "secret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, code + "\n") << at;
  }
  auto r = Cli(f, {"totp", "Bank"}, "secret\n");  // now: some eight digits
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 9u);
  // On an invalid key URI nothing reaches stdout.
  r = Cli(f, {"totp", "Odd", "--at", "59"}, "secret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("digits must be 6, 7 or 8"), std::string::npos) << r.err;
  r = Cli(f, {"totp", "Plain"}, "secret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no otpauth:// key URI"), std::string::npos) << r.err;
  // A non-numeric --at fails as a usage error before any password is read, since the input is
  // empty.
  EXPECT_EQ(Cli(f, {"totp", "Bank", "--at", "yesterday"}, "").status, 2);

  r = Cli(f, {"ls", "--csv"}, "secret\n");
  EXPECT_EQ(r.out.find("GEZDGNBV"), std::string::npos) << r.out;
  // The URI line of the description is masked as ********. The field is quoted because it contains
  // a line break.
  EXPECT_NE(r.out.find("\"branch 12\n********\""), std::string::npos) << r.out;
  r = Cli(f, {"ls", "--csv", "--show-passwords"}, "secret\nsecret\n");
  EXPECT_NE(r.out.find(uri), std::string::npos) << r.out;
  // The detail report keeps the first description line but not the secret.
  r = Cli(f, {"export", "--report", "detail", "--output", dir.file("d.csv")}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> bytes = orbtest::ReadFile(dir.file("d.csv"));
  const std::string detail(bytes.begin(), bytes.end());
  EXPECT_EQ(detail.find("GEZDGNBV"), std::string::npos);
  EXPECT_NE(detail.find("branch 12"), std::string::npos);
  // show prints the full description, key URI included.
  r = Cli(f, {"show", "Bank"}, "secret\n");
  EXPECT_NE(r.out.find("Description: branch 12\n" + uri), std::string::npos) << r.out;
}

}  // namespace
