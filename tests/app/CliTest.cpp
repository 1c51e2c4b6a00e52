// passvlt-cli end to end, every answer from standard input.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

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
  r = Cli(f, {"add", "Bank, Inc.", "--user", "me", "--cat", "Banking"}, "secret\nhunter2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"add", "Mail", "--user", "me@example.org"}, "secret\nmailpw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t header = r.out.find("\r\n");
  EXPECT_EQ(r.out.substr(0, header), "Service,UserName,CAT,DateSet,DateCycle");
  EXPECT_NE(r.out.find("\"Bank, Inc.\",me,Banking,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  r = Cli(f, {"show", "Mail"}, "secret\n");
  EXPECT_NE(r.out.find("Password: mailpw\n"), std::string::npos) << r.out;

  // Three wrong passwords: exit 1 with the engine's message.
  r = Cli(f, {"ls"}, "a\nb\nc\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot open database because incorrect password"), std::string::npos) << r.err;

  // New program password twice, then a separate data password.
  r = Cli(f, {"passwd"}, "secret\nnew one\nnew one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ALL CLEAR:  The administrative and data files have been re-encrypted.\n");
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Mail,me@example.org"), std::string::npos);

  // A new store becomes the one in use; the old one can be chosen again.
  r = Cli(f, {"store", "create", "work"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  EXPECT_EQ(r.out.find("Mail"), std::string::npos);  // the new store holds the admin file's empty list
  r = Cli(f, {"store", "set", f + "/VLTstore/DOZivevD.orb"}, "new one\ndata one\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Cli(f, {"ls", "--csv"}, "new one\ndata one\n");
  EXPECT_NE(r.out.find("Mail"), std::string::npos);

  EXPECT_EQ(Cli(f, {"frobnicate"}, "").status, 2);
  EXPECT_EQ(Cli(dir.file("empty"), {"ls"}, "").status, 1);
}

}  // namespace
