// Shared test helpers.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orbtest {

namespace {
// Vaults the tests make (in process, and through passvlt-cli, which inherits
// the environment) use the vault's documented override of its key-derivation
// parameters: a tiny Argon2id instead of 64 MiB for half a second per file.
// A test that wants the real default unsets them.
const bool kSmallVaultKeys = [] {
  // The last argument 0 keeps any value already in the environment, so a run can still set its
  // own. The lambda runs once, when this file's statics are initialised.
  setenv("PASSVLT_KDF_MEMORY_KIB", "64", 0);
  setenv("PASSVLT_KDF_PASSES", "1", 0);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used when set and non-empty, otherwise /tmp. mkdtemp fills in the X's in place, so
  // tmpl must be writable.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orbtest-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors are collected in ec instead of thrown, because a destructor that throws during
  // unwinding ends the program.
  std::error_code ec;
  // Files made read-only by a test must not stop the clean-up.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Reads the whole file as bytes; an empty file gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}
}  // namespace

RunResult RunOrb(const std::vector<std::string>& args) { return RunProgram(ORB_TOOL_PATH, args); }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  std::string outPath = dir.file("out"), errPath = dir.file("err"), inPath = dir.file("in");
  {
    // The input goes into a file first, so the child can open it as its standard input.
    int in = open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("cannot write the program's input");
    close(in);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int i = open(inPath.c_str(), O_RDONLY);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The three files become descriptors 0, 1 and 2 before execv, so the program sees them as its
    // standard streams.
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    std::string tool = program;
    argv.push_back(tool.data());
    // execv needs non-const char pointers, so the path and arguments are copied into strings that
    // live until the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    // This is reached only if execv fails. _exit leaves without running atexit handlers or
    // flushing buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A child killed by a signal reports 128 plus the signal number; for example, signal 9 gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int o = open(outPath.c_str(), O_RDONLY), e = open(errPath.c_str(), O_RDONLY);
  r.out = Slurp(o);
  r.err = Slurp(e);
  close(o);
  close(e);
  return r;
}

// Forks a child that runs hold and hands it a callback. The callback signals on ready, then blocks
// reading done until the parent has run meanwhile, so meanwhile runs while the child is inside the
// callback.
void WhileAnotherProcessHolds(const std::function<void(const std::function<void()>&)>& hold,
                              const std::function<void()>& meanwhile) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    try {
      hold([&] {
        char ch = 1;
        // A failed pipe write or read exits the child with 2, and an exception from hold exits
        // with 1. The parent expects 0.
        if (write(ready[1], &ch, 1) != 1 || read(done[0], &ch, 1) != 1) status = 2;
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      status = 1;
    }
    _exit(status);
  }
  char ch = 0;
  ASSERT_EQ(read(ready[0], &ch, 1), 1);
  meanwhile();
  // The byte on done releases the child from the callback so hold can finish.
  ASSERT_EQ(write(done[1], &ch, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace orbtest
