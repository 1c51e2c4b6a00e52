// The machine's identity, names and date, read from the system.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>

#include "VaultPorts.h"
#include "orb/ORBUIPort.h"
#include "orb/ORBVariant.h"

namespace passvlt {

std::string TSystemPlatform::MachineId() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, id) && id.size() >= 8) break;
    id.clear();
  }
  std::string hex;
  for (char c : id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hex.size() == 8) break;
  }
  // Without an id every start looks like an unfamiliar computer; a fixed
  // text at least keeps the check stable on such a machine.
  if (hex.size() < 8) hex = "00000000";
  return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

std::string TSystemPlatform::UserName() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "Unknown";
}

std::string TSystemPlatform::ComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int TSystemPlatform::Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return orb::DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - orb::kDateTimeEpochDay;
}

int64_t TVaultPlatform::NowMs() { return orb::ORBSteadyMs(); }

int64_t TVaultPlatform::UnixTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace passvlt
