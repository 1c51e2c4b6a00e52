// Shared test helpers: scratch directories, whole-file reads and running the orb tool.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orb/ORBExcept.h"

namespace orbtest {

// A fresh directory removed (with its contents) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

struct RunResult {
  int status;
  std::string out;
  std::string err;
};
// The native code of the engine error `f` raises; 0 when it raises none.
template <class F>
int32_t CodeOf(F f) {
  try {
    f();
  } catch (const orb::EORBException& e) {
    return e.NativeErrorCode();
  }
  return 0;
}

// The full message of the error `f` raises; empty when it raises none.
template <class F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const orb::EORBException& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs `hold` in another process; it calls its argument once it holds what
// it should, and `meanwhile` runs here until it returns; then the other
// process goes on and must end well.
void WhileAnotherProcessHolds(const std::function<void(const std::function<void()>&)>& hold,
                              const std::function<void()>& meanwhile);

// Runs the orb tool with the given arguments (no shell involved).
RunResult RunOrb(const std::vector<std::string>& args);
// Runs a program with `input` as its standard input.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");

}  // namespace orbtest
