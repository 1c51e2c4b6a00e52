// Two PassVLTs on one vault: a command waits for the other, then says in one
// sentence that the vault is in use; writers at once lose nothing they report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "VaultLock.h"

// Declared here so posix_spawn can hand each child the test's own environment.
extern char** environ;

namespace {

// Every refusal is checked against this exact stderr text, one line ending in a newline.
const std::string kInUse = std::string(passvlt::kVaultInUseText) + "\n";

orbtest::RunResult Cli(const std::string& folder, std::vector<std::string> args, const std::string& input) {
  // Prepends --folder so each run targets this test's vault; RunProgram waits for the run to
  // finish.
  args.insert(args.begin(), {"--folder", folder});
  return orbtest::RunProgram(PASSVLT_CLI_PATH, args, input);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// passvlt-cli started without waiting for it: posix_spawn, so the child
// allocates nothing between fork and exec while other threads run.
struct Started {
  pid_t pid;
  std::string out, err;
};

// Stdin comes from a file holding `input`, and stdout and stderr go to files named after `name`
// under `io`, so the caller must Wait on the pid before reading them.
Started Start(const orbtest::TempDir& io, const std::string& name, const std::vector<std::string>& args,
              const std::string& input) {
  Started s{0, io.file(name + ".out"), io.file(name + ".err")};
  const std::string in = io.file(name + ".in");
  std::ofstream(in) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words = args;
  words.insert(words.begin(), PASSVLT_CLI_PATH);
  std::vector<char*> argv;
  // The pointers borrow `words`, which lives until after posix_spawn returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&s.pid, PASSVLT_CLI_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal yields 128 plus its number, so a crash never passes for exit 0 or
  // 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VaultInUse, CommandFailsWithOneSentenceWhileAnotherHoldsTheVault) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  ASSERT_EQ(Cli(f, {"init"}, "secret\nsecret\n\nQ?\nA\n\n").status, 0);
  {
    // The lock is held with no wait until the closing brace, which is why the listing after the
    // block succeeds.
    auto held = passvlt::TVaultLock::Take(f, 0);
    ASSERT_TRUE(held);
    // A zero wait refuses at once; a 0.2 wait gives up after that time with the same sentence.
    auto r = Cli(f, {"--wait", "0", "add", "--service", "Never", "--generate", "12"}, "secret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kInUse);
    r = Cli(f, {"--wait", "0.2", "ls"}, "secret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kInUse);
    // A negative wait is a usage error, exit 2, before any password is read.
    EXPECT_EQ(Cli(f, {"--wait", "-1", "ls"}, "").status, 2);
  }
  auto r = Cli(f, {"--wait", "0", "ls", "--csv"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The refused add left no record behind.
  EXPECT_EQ(r.out.find("Never"), std::string::npos);
}

TEST(VaultInUse, ConcurrentWritersAddWhatTheyReportAndNothingElse) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  ASSERT_EQ(Cli(f, {"init"}, "secret\nsecret\n\nQ?\nA\n\n").status, 0);
  std::set<std::string> reported;
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<std::string, Started>> writers;
    for (int i = 0; i < 8; ++i) {
      // Names like W1-3 are unique across rounds, so each maps to one writer.
      const std::string service = "W" + std::to_string(round) + "-" + std::to_string(i);
      writers.emplace_back(service, Start(dir, service, {"--folder", f, "add", "--service", service, "--generate", "12"},
                                          "secret\n"));
    }
    for (auto& [service, w] : writers) {
      const int status = Wait(w.pid);
      const std::string err = Slurp(w.err);
      // Exit 0 counts as a reported add; anything else must be a plain refusal.
      if (status == 0) {
        reported.insert(service);
      } else {
        EXPECT_EQ(status, 1) << service << ": " << err;
        EXPECT_EQ(err, kInUse) << service;
        ++refused;
      }
    }
  }
  auto r = Cli(f, {"ls", "--csv"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> listed;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == 'W') listed.insert(line.substr(0, line.find(',')));
  // Equality means no reported add was lost and no refused add was stored.
  EXPECT_EQ(listed, reported) << refused << " refused";
  // At least one writer must succeed, or the comparison proves nothing.
  EXPECT_FALSE(reported.empty());
}

}  // namespace
