// passvlt-cli health, import, export-all, settings and the strength and
// clipboard of show, end to end.
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"

namespace {

// Runs /usr/bin/env, whose two -u options remove DISPLAY and WAYLAND_DISPLAY from the child's
// environment. It then starts the CLI with --folder and the vault folder ahead of the test's own
// arguments and feeds input as standard input.
orbtest::RunResult Cli(const std::string& folder, std::vector<std::string> args, const std::string& input) {
  // No display: the clipboard's absence is what a terminal session sees.
  args.insert(args.begin(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", PASSVLT_CLI_PATH, "--folder", folder});
  return orbtest::RunProgram("/usr/bin/env", args, input);
}

TEST(CliExtras, ImportHealthShowAndExportAll) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  // The init answers come in this order: program password, its repeat, an empty data password,
  // question, answer and an empty days value.
  ASSERT_EQ(Cli(f, {"init"}, "pw\npw\n\nQ?\nA\n\n").status, 0);
  const std::string csv = dir.file("in.csv");
  std::ofstream(csv) << "Title,Username,Password,URL,Notes,Group\n"
                        "Bank,ann,Summer2024,https://bank.example,,Banking\n"
                        "Shop,ann,Summer2024,,,WEB\n"
                        "Wiki,wu,zQ7!vR3#mK8@wT5^,,,\n";
  auto r = Cli(f, {"import", csv, "--dry-run"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would add  Bank (ann)\nwould add  Shop (ann)\nwould add  Wiki (wu)\n"
                   "3 to add, 0 duplicate(s) skipped; nothing was changed.\n");
  r = Cli(f, {"ls", "--csv"}, "pw\n");
  EXPECT_EQ(r.out.find("Bank"), std::string::npos);
  r = Cli(f, {"import", csv}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("imported 3 record(s), 0 duplicate(s) skipped"), std::string::npos) << r.out;

  const std::string bad = dir.file("bad.csv");
  std::ofstream(bad) << "name,username,password\nNew,u,p\nOther,u,\"" << std::string(46, 'x') << "\"\n";
  r = Cli(f, {"import", bad}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 3: the password is longer than 45 characters"), std::string::npos) << r.err;
  EXPECT_EQ(Cli(f, {"ls", "--csv"}, "pw\n").out.find("New"), std::string::npos);

  // Only Bank and Shop are reported, because they share Summer2024. Wiki's password appears once
  // and is strong, so it gets no line.
  r = Cli(f, {"health"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Bank (ann): reused on Shop; weak (Very weak, 15 bits)\n"
                   "Shop (ann): reused on Bank; weak (Very weak, 15 bits)\n");

  r = Cli(f, {"show", "Wiki"}, "pw\n");
  EXPECT_NE(r.out.find("Strength: Very strong, 89 bits\n"), std::string::npos) << r.out;
  // Without a display, --clip fails with exit 1. It does not fall back to printing the password.
  r = Cli(f, {"show", "Wiki", "--clip"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No clipboard is available"), std::string::npos) << r.err;

  const std::string out = dir.file("all.csv");
  // export-all asks for the program password twice. A wrong second answer exits 1, and its stderr
  // includes the plain-text warning.
  r = Cli(f, {"export-all", out}, "pw\nwrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NOT encrypted"), std::string::npos);
  r = Cli(f, {"export-all", out}, "pw\npw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(out);
  std::string header;
  std::getline(in, header);
  // Rows end in \r\n. getline stops at \n, so the header keeps its \r.
  EXPECT_EQ(header, "Service,User Name,Password,Category,Description,Date Set,DateCycle,Old Password\r");

  // settings asks for no password (the input is empty) and prints both values back.
  r = Cli(f, {"settings", "--clipboard-seconds", "30", "--idle-lock-minutes", "7"}, "");
  EXPECT_EQ(r.out, "clipboard cleared after: 30 s\nidle lock: 7 min\n");
  EXPECT_EQ(Cli(f, {"settings", "--clipboard-seconds", "x"}, "").status, 2);
}

}  // namespace
