// The orb command-line tool: create and info, exit statuses and messages.
#include <gtest/gtest.h>

#include "TestSupport.h"

using orbtest::ReadFile;
using orbtest::RunOrb;
using orbtest::TempDir;

// The test opens the file twice: once with the password, and once without it to see what the
// header alone shows.
TEST(OrbTool, CreateAndInfo) {
  TempDir dir;
  std::string f = dir.file("v.orb");
  // The page size and extent given here come back unchanged as the PageSize and ExtentPageCount
  // lines that info prints below.
  auto r = RunOrb({"create", f, "--password", "pw", "--cipher", "Twofish_256", "--page-size", "8192", "--extent", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(f).size(), 380u + 6 * 8192);  // header region and the six pages of a new database
  r = RunOrb({"info", f, "--password", "pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each line is looked for as a substring of the whole output, so the order of the info lines is
  // not checked. A cipher is shown as its number followed by its name.
  for (const char* line : {"Signature: ORBITAL0DATABASE\n", "FileVersion: 5.13\n", "PageSize: 8192\n",
                           "ExtentPageCount: 4\n", "TotalPageCount: 6\n", "LastUsedPageNo: 4\n", "ChangeCounter: 1\n",
                           "FileState: 2\n", "Encrypted: yes\n", "Cipher: 6 Twofish_256\n", "SessionSlots: 500\n",
                           "Tables: 0\n", "Password: verified\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // Without a password the header still shows; it is not verified.
  r = RunOrb({"info", f});
  EXPECT_EQ(r.status, 0);
  // Without a password the verification line is absent, but the cipher is still read from the
  // header.
  EXPECT_EQ(r.out.find("Password: verified"), std::string::npos);
  EXPECT_NE(r.out.find("Cipher: 6 Twofish_256"), std::string::npos);
}

TEST(OrbTool, PasswordFileAndCipherNumbers) {
  TempDir dir;
  std::string f = dir.file("v.orb"), pwFile = dir.file("pw.txt");
  // The file holds the password followed by a newline. Opening with "sec" below succeeds, so the
  // tool must not treat the trailing newline as part of the password.
  orbtest::WriteFile(pwFile, {'s', 'e', 'c', '\n'});
  // Here the cipher is given by its number, and info reports it by name as "3 DES_Triple".
  ASSERT_EQ(RunOrb({"create", f, "--password-file", pwFile, "--cipher", "3"}).status, 0);
  auto r = RunOrb({"info", f, "--password", "sec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Cipher: 3 DES_Triple"), std::string::npos);
}

TEST(OrbTool, ErrorsAndUsage) {
  TempDir dir;
  std::string f = dir.file("v.orb");
  ASSERT_EQ(RunOrb({"create", f, "--password", "pw"}).status, 0);
  auto before = ReadFile(f);
  // A wrong password is a runtime failure (status 1) reported with the engine's message and native
  // error code.
  auto r = RunOrb({"info", f, "--password", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot open database because incorrect password - Native error: 30445"), std::string::npos);
  // The failed open must leave every byte of the file as it was.
  EXPECT_EQ(ReadFile(f), before);
  EXPECT_EQ(RunOrb({"info", dir.file("missing.orb")}).status, 1);
  // Unknown commands, missing arguments, unknown cipher names, an invalid page size and unknown
  // options are usage errors (status 2), kept apart from the status 1 of a failed open.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"create"}, {"create", f, "--cipher", "Enigma"}, {"create", f, "--page-size", "12"},
           {"info", f, "--bogus", "1"}}) {
    EXPECT_EQ(RunOrb(bad).status, 2) << bad[0];
  }
  r = RunOrb({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("create FILE"), std::string::npos);
}

TEST(OrbTool, KeyDerivationOnCreateInfoAndPasswd) {
  TempDir dir;
  const std::string f = dir.file("v.orb");
  // --kdf-memory is counted in MiB: 1 is shown below as 1024 KiB, and 2 as 2048 KiB. No --cipher
  // is given, so the create message names Rijndael_128.
  auto r = RunOrb({"create", f, "--password", "pw", "--kdf", "argon2id", "--kdf-memory", "1", "--kdf-passes", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created " + f + " (encrypted, cipher Rijndael_128, Argon2id)\n");
  // The derivation parameters are shown with or without a password, so info reads them from the
  // header.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", f, "--password", "pw"}, std::vector<std::string>{"info", f}}) {
    r = RunOrb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("KeyDerivation: Argon2id (memory 1024 KiB, passes 2)\n"), std::string::npos) << r.out;
  }
  r = RunOrb({"passwd", f, "--password", "pw", "--new-password", "pw2", "--kdf", "ripemd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(RunOrb({"info", f, "--password", "pw2"}).out.find("KeyDerivation: RIPEMD\n"), std::string::npos);
  // The cipher and the derivation are changed in one passwd run. Info prints the two lines next to
  // each other.
  r = RunOrb({"passwd", f, "--password", "pw2", "--new-password", "pw3", "--cipher", "Square", "--kdf", "argon2id",
              "--kdf-memory", "2", "--kdf-passes", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunOrb({"info", f, "--password", "pw3"});
  EXPECT_NE(r.out.find("Cipher: 7 Square\nKeyDerivation: Argon2id (memory 2048 KiB, passes 1)\n"), std::string::npos)
      << r.out;
  // Without --kdf a new password keeps the derivation.
  ASSERT_EQ(RunOrb({"passwd", f, "--password", "pw3", "--new-password", "pw4"}).status, 0);
  EXPECT_NE(RunOrb({"info", f, "--password", "pw4"}).out.find("KeyDerivation: Argon2id (memory 2048 KiB, passes 1)"),
            std::string::npos);
  // A derivation this build does not know: the header shows, the open says why.
  auto bytes = ReadFile(f);
  // Byte 79 of the file is the one info reports as the derivation id. Writing 7 there gives an id
  // this build does not know.
  bytes[76 + 3] = 7;
  orbtest::WriteFile(f, bytes);
  EXPECT_NE(RunOrb({"info", f}).out.find("KeyDerivation: unknown (id 7)"), std::string::npos);
  r = RunOrb({"info", f, "--password", "pw4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The file's key derivation (id 7) is not known to this build - Native error: 31032"),
            std::string::npos)
      << r.err;
  const std::string g = dir.file("g.orb");
  // Refused as usage errors: an unknown derivation name, memory without --kdf, memory 0 or 4097,
  // 65 passes, passes with ripemd, and --kdf without a password.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"create", g, "--password", "pw", "--kdf", "scrypt"},
           {"create", g, "--password", "pw", "--kdf-memory", "8"},
           {"create", g, "--password", "pw", "--kdf", "argon2id", "--kdf-memory", "0"},
           {"create", g, "--password", "pw", "--kdf", "argon2id", "--kdf-memory", "4097"},
           {"create", g, "--password", "pw", "--kdf", "argon2id", "--kdf-passes", "65"},
           {"create", g, "--password", "pw", "--kdf", "ripemd", "--kdf-passes", "2"},
           {"create", g, "--kdf", "argon2id"}}) {
    EXPECT_EQ(RunOrb(bad).status, 2) << bad.back();
  }
}
