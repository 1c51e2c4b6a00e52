// The orb tool's table commands: sample, info, check, dump and import.
#include <gtest/gtest.h>

#include "TestSupport.h"

using orbtest::RunOrb;
using orbtest::TempDir;

namespace {

// Counts newline characters. A dump with no matching rows still prints its header line, so a count
// of 1 means no rows matched.
size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(TableTool, SampleInfoCheckDumpAndImport) {
  TempDir dir;
  const std::string f = dir.file("v.orb");
  ASSERT_EQ(RunOrb({"sample", f, "--password", "pw", "--records", "500", "--seed", "3"}).status, 0);
  const auto info = RunOrb({"info", f, "--password", "pw"});
  EXPECT_NE(info.out.find("Table LC: 500 records"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Index RSetDate (DateSet DESC; Service)"), std::string::npos);
  // check prints exactly "ok" and a newline when it finds nothing wrong.
  EXPECT_EQ(RunOrb({"check", f, "--password", "pw"}).out, "ok\n");

  // Service order, a header row, NULL as an empty cell, ISO dates.
  const auto dump = RunOrb({"dump", f, "LC", "--password", "pw", "--index", "ServiceI", "--limit", "5"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // An rfind starting at position 0 acts as a starts-with test on the header row.
  EXPECT_EQ(dump.out.rfind("Service,UserName,Password,DateSet,DateReset,", 0), 0u);
  EXPECT_NE(dump.out.find(",2026-"), std::string::npos);
  // A filter in the engine's language, case-sensitive.
  const auto mail = RunOrb({"dump", f, "LC", "--password", "pw", "--filter", "[CAT] = 'Mail'"});
  const auto lower = RunOrb({"dump", f, "LC", "--password", "pw", "--filter", "[CAT] = 'mail'"});
  EXPECT_GT(Lines(mail.out), 1u);
  // Lowercase 'mail' leaves only the header line, which shows the comparison is case-sensitive.
  EXPECT_EQ(Lines(lower.out), 1u);
  // The table component's filter options: a trailing * compares a prefix
  // unless --no-partial-compare; --case-insensitive ignores letter case.
  orbtest::WriteFile(dir.file("pw.txt"), {'p', 'w', '\n'});
  // The lambda reads the password from a file and puts the extra arguments after --filter, so the
  // first extra argument is the filter expression. It returns the number of output lines.
  const auto dumpWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"dump", f, "LC", "--password-file", dir.file("pw.txt"), "--filter"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = RunOrb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(r.out);
  };
  const size_t finance = dumpWith({"[CAT] = 'Finance'"});
  EXPECT_GT(finance, 1u);
  // The prefix 'Fin*' yields the same count as 'Finance', so in this sample no other CAT value
  // starts with "Fin".
  EXPECT_EQ(dumpWith({"[CAT] = 'Fin*'"}), finance);
  EXPECT_EQ(dumpWith({"[CAT] = 'Fin*'", "--no-partial-compare"}), 1u);
  EXPECT_EQ(dumpWith({"[CAT] = 'fin*'"}), 1u);
  EXPECT_EQ(dumpWith({"[CAT] = 'fin*'", "--case-insensitive"}), finance);
  // No password and no terminal to ask on: the engine's error.
  const auto none = RunOrb({"dump", f, "LC"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Native error: 30445"), std::string::npos) << none.err;

  // Import appends in one transaction; a bad row (named by its line) changes nothing.
  orbtest::WriteFile(dir.file("rows.csv"), std::vector<uint8_t>(mail.out.begin(), mail.out.end()));
  const auto ok = RunOrb({"import", f, "LC", "--csv", dir.file("rows.csv"), "--password", "pw"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string bad = "service,DATESET\r\n\"a, b\",2026-01-02\r\nx,2026-02-30\r\n";
  orbtest::WriteFile(dir.file("bad.csv"), std::vector<uint8_t>(bad.begin(), bad.end()));
  const auto refused = RunOrb({"import", f, "LC", "--csv", dir.file("bad.csv"), "--password", "pw"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("CSV line 3:"), std::string::npos) << refused.err;
  const auto after = RunOrb({"info", f, "--password", "pw"});
  // std::stol reads the leading count and stops at the text after it.
  const long imported = std::stol(ok.out);  // "N rows imported"
  EXPECT_GT(imported, 0);
  EXPECT_NE(after.out.find("Table LC: " + std::to_string(500 + imported) + " records"), std::string::npos) << after.out;
  EXPECT_EQ(RunOrb({"check", f, "--password", "pw"}).out, "ok\n");
}

TEST(TableTool, RepairAndPasswordChange) {
  TempDir dir;
  const std::string f = dir.file("v.orb");
  ASSERT_EQ(RunOrb({"sample", f, "--password", "pw", "--records", "300"}).status, 0);
  // The rows are dumped in ServiceI order so the later dumps compare row for row.
  const std::string before = RunOrb({"dump", f, "LC", "--password", "pw", "--index", "ServiceI"}).out;
  const auto repaired = RunOrb({"repair", f, "--password", "pw"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out, "repaired\n");
  const auto changed = RunOrb({"passwd", f, "--password", "pw", "--new-password", "next", "--cipher", "Twofish_256"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  // After repair and re-encryption with a new password and cipher, the rows read back identical.
  EXPECT_EQ(RunOrb({"dump", f, "LC", "--password", "next", "--index", "ServiceI"}).out, before);
  EXPECT_EQ(RunOrb({"dump", f, "LC", "--password", "pw"}).status, 1);
  EXPECT_NE(RunOrb({"info", f, "--password", "next"}).out.find("Twofish_256"), std::string::npos);
  EXPECT_EQ(RunOrb({"check", f, "--password", "next"}).out, "ok\n");
  EXPECT_EQ(RunOrb({"passwd", f, "--password", "next"}).status, 2);  // no new password given
}

TEST(TableTool, CopyTable) {
  TempDir dir;
  const std::string f = dir.file("v.orb"), g = dir.file("w.orb");
  ASSERT_EQ(RunOrb({"sample", f, "--password", "pw", "--records", "200"}).status, 0);
  ASSERT_EQ(RunOrb({"create", g, "--password", "other"}).status, 0);
  // The source rows are taken in ServiceI order. Both copies are dumped through the same index, so
  // each copy must also have that index.
  const std::string rows = RunOrb({"dump", f, "LC", "--password", "pw", "--index", "ServiceI"}).out;
  const auto here = RunOrb({"copy-table", f, "LC", "LC2", "--password", "pw"});
  ASSERT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.out, "copied\n");
  EXPECT_EQ(RunOrb({"dump", f, "LC2", "--password", "pw", "--index", "ServiceI"}).out, rows);
  // --to copies into another database file, which is opened with its own --to-password.
  const auto there = RunOrb({"copy-table", f, "LC", "Copy", "--password", "pw", "--to", g, "--to-password", "other"});
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(RunOrb({"dump", g, "Copy", "--password", "other", "--index", "ServiceI"}).out, rows);
  // Copying onto an existing table name fails with status 1 unless --overwrite is given.
  const auto again = RunOrb({"copy-table", f, "LC", "LC2", "--password", "pw"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(RunOrb({"copy-table", f, "LC", "LC2", "--password", "pw", "--overwrite"}).status, 0);
  // Leaving out the destination table name is a usage error (status 2).
  EXPECT_EQ(RunOrb({"copy-table", f, "LC"}).status, 2);
}

}  // namespace
