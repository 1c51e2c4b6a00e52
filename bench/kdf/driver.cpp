// What a password guess against a stolen file costs, under each key
// derivation, and what the vault's start-up spends on deriving its keys.
// - guess_ripemd / guess_argon2id: the time of one password guess against a
//   copied file, per core (one thread): what opening does for the verifier's
//   answer once the header region is read -- the key derivation, the
//   cipher's key schedule, the verifier's decryption and its CRC -- through
//   the engine's own routines. The header region is read once, as an
//   attacker would; open_guess_* add everything else a real wrong-password
//   open does each time (file open, locks, header search and checks). The
//   Argon2id file has the vault's setting: 64 MiB with the passes it
//   calibrates here.
// - guess_cost_ratio: guess_argon2id / guess_ripemd (goal: at least 100,000).
// - guess_peak_mib: the growth of the peak resident size of a fresh process
//   over one Argon2id guess (goal: at least 64).
// - vault_startup: a vault made by the vault logic (Argon2id admin file and
//   store, 10,000 records), started in a fresh process as bench/vault does it
//   (TKeyLedger + FormCreate + the first screen of the grid), split into the
//   key derivations and the rest (goal: the rest under 100 ms); best of 3.
// Timings share the machine with whatever else runs; they are best-of or
// averages, not guarantees.
// Usage: kdf [DIR]: files go to a fresh folder in DIR (default: the system's
// temporary folder) and are removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../BenchProcess.h"
#include "../BenchVaultUI.h"
#include "KeyLedger.h"
#include "VaultKeyDerivation.h"
#include "VaultRowModel.h"
#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "storage/ORBCipher.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBKeyDerivation.h"
#include "storage/ORBSystemFiles.h"

using namespace passvlt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "program";
constexpr int kRecords = 10000;
constexpr int kStartups = 3;
constexpr int kScreenRows = 30;

std::filesystem::path g_dir;
bool g_child = false;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kdf%s: %s\n", g_child ? " child" : "", what.c_str());
  std::error_code ec;
  if (!g_child && !g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct TBenchUI : bench::TBenchVaultUI {
  TBenchUI() : TBenchVaultUI(kPassword) {}
};

struct TBenchPlatform : TVaultPlatform {
  std::string MachineId() override { return "BENCH-0001"; }
  std::string UserName() override { return "bench"; }
  std::string ComputerName() override { return "bench"; }
  int Today() override { return 45000; }
};

std::string Folder() { return (g_dir / "program").string(); }

void MakeFile(const std::string& path, const orb::TORBKdfSetting& kdf) {
  orb::TORBDiskPageManager pm;
  pm.CreateDatabaseFile(path, orb::TORBPassword{"the right one", 0, kdf});
  orb::TORBSystemFiles sys(pm);
  sys.Create(40);
  pm.ApplyChanges(orb::kSystemSession);
}

// The verifier's answer to `password`, from the file's header region read once.
struct TVerifierCheck {
  orb::TORBFileHeader header;
  orb::TORBPasswordVerifier verifier;
  explicit TVerifierCheck(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t region[orb::kHeaderSize + orb::kVerifierSize];
    if (!in.read(reinterpret_cast<char*>(region), sizeof region)) Fail("cannot read " + path);
    header.Decode(region);
    verifier.Decode(region + orb::kHeaderSize);
  }
  bool Right(const std::string& password) const {
    uint8_t check[256];
    std::memcpy(check, verifier.CheckData, sizeof check);
    if (verifier.KdfID == 0) {
      orb::TORBCipher(verifier.CipherID, password).Decrypt(check, sizeof check);
    } else {
      const orb::TORBKdfSetting kdf{static_cast<orb::TORBKdf>(verifier.KdfID), header.KdfMemoryKiB, header.KdfPasses};
      const orb::TORBDerivedKey key(password, kdf, verifier.KdfSalt);
      orb::TORBCipher(verifier.CipherID, key.Digest(orb::CipherDigestSize(verifier.CipherID))).Decrypt(check, sizeof check);
    }
    return orb::CRC32(check, sizeof check) == verifier.CheckCRC;
  }
};

double TimeVerifierGuesses(const std::string& path, double minSeconds, int minGuesses) {
  const TVerifierCheck v(path);
  if (!v.Right("the right one")) Fail("the verifier refused the right password of " + path);
  int n = 0;
  const auto t0 = Clock::now();
  do {
    if (v.Right("a wrong guess " + std::to_string(n))) Fail("a wrong password passed the verifier");
    ++n;
  } while (n < minGuesses || Seconds(t0) < minSeconds);
  return Seconds(t0) / n;
}

// One guess by opening: a wrong password, answered by the verifier.
void Guess(const std::string& path) {
  orb::TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = true;
  try {
    pm.OpenDatabaseFile(path, orb::TORBPassword{"a wrong guess", 0}, multiUser, false, needsRepair, readOnly);
  } catch (const orb::EORBException& e) {
    if (e.NativeErrorCode() == 30445) return;
    throw;
  }
  Fail("a wrong password opened " + path);
}

// Seconds per guess over at least `minSeconds` and `minGuesses`.
double TimeGuesses(const std::string& path, double minSeconds, int minGuesses) {
  Guess(path);  // the file in the page cache, the libraries loaded
  int n = 0;
  const auto t0 = Clock::now();
  do {
    Guess(path);
    ++n;
  } while (n < minGuesses || Seconds(t0) < minSeconds);
  return Seconds(t0) / n;
}

double StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
  Fail(std::string("no ") + field + " in /proc/self/status");
}

// Children: "--peak FILE" prints the peak growth (KiB) of one guess;
// "--startup" prints total and derivation seconds of one vault start-up.
int ChildMain(const std::string& what, const std::string& arg) {
  g_child = true;
  if (what == "--peak") {
    const double before = StatusKiB("VmRSS:");
    Guess(arg);
    std::printf("%.0f\n", StatusKiB("VmHWM:") - before);
    return 0;
  }
  g_dir = arg;
  TBenchUI ui;
  TBenchPlatform platform;
  ui.passwords = {kPassword};
  const uint64_t derived0 = orb::TORBDerivedKey::DerivedNanoseconds(), count0 = orb::TORBDerivedKey::DerivedCount();
  const auto t0 = Clock::now();
  TKeyLedger ledger(ui, platform, Folder());
  if (ledger.FormCreate() != TKeyLedger::TStartup::Ready) Fail("start-up failed");
  TVaultRowModel grid(ledger);
  const int rows = grid.RowCount();
  for (int r = 0; r < std::min(rows, kScreenRows); ++r)
    for (int c = 0; c < static_cast<int>(TVaultRowModel::Columns().size()); ++c) grid.CellText(r, c);
  const double total = Seconds(t0);
  if (rows != kRecords) Fail("start-up showed " + std::to_string(rows) + " rows");
  if (!ui.messages.empty()) Fail("the vault said: " + ui.messages.front());
  std::printf("%.6f %.6f %llu\n", total, (orb::TORBDerivedKey::DerivedNanoseconds() - derived0) / 1e9,
              static_cast<unsigned long long>(orb::TORBDerivedKey::DerivedCount() - count0));
  return 0;
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void MakeVault() {
  TBenchUI ui;
  TBenchPlatform platform;
  if (!TKeyLedger(ui, platform, Folder()).CreateVault()) Fail("CreateVault failed");
  ui.passwords = {kPassword};
  TKeyLedger ledger(ui, platform, Folder());
  if (ledger.FormCreate() != TKeyLedger::TStartup::Ready) Fail("the first start-up failed");
  ledger.PWTab.StartTransaction();
  for (int i = 0; i < kRecords; ++i) {
    ledger.PWT.Append();
    ledger.PWT.FieldByName("Service").SetAsString("service " + std::to_string(i));
    ledger.PWT.FieldByName("UserName").SetAsString("user" + std::to_string(i % 37));
    ledger.PWT.FieldByName("Password").SetAsString("pw-" + std::to_string(i * 7919));
    ledger.PWT.FieldByName("CAT").SetAsString(i % 3 ? "Mail" : "Banking");
    ledger.PWT.Post();
  }
  ledger.PWTab.Commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--peak" || std::string(argv[1]) == "--startup")) {
    try {
      return ChildMain(argv[1], argc > 2 ? argv[2] : "");
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  if (getenv("PASSVLT_KDF_MEMORY_KIB") || getenv("PASSVLT_KDF_PASSES"))
    Fail("PASSVLT_KDF_MEMORY_KIB / PASSVLT_KDF_PASSES are set: this measures the vault's own setting");
  const std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  g_dir = base / ("orb-kdf-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  try {
    const orb::TORBKdfSetting vaultKdf = CalibratedKdf(VaultDefaultKdf());
    const std::string ripemd = (g_dir / "ripemd.orb").string(), argon = (g_dir / "argon2id.orb").string();
    MakeFile(ripemd, orb::TORBKdfSetting());
    MakeFile(argon, vaultKdf);

    const double guessRipemd = TimeVerifierGuesses(ripemd, 1.0, 1000);
    const double guessArgon = TimeVerifierGuesses(argon, 2.0, 4);
    const double openRipemd = TimeGuesses(ripemd, 1.0, 1000);
    const double openArgon = TimeGuesses(argon, 2.0, 4);
    double peakKiB = 0;
    for (int run = 0; run < 3; ++run) peakKiB = std::max(peakKiB, std::stod(bench::RunProgram({Self(), "--peak", argon})));

    MakeVault();
    double bestTotal = 1e300, bestDerive = 0;
    unsigned long long derivations = 0;
    for (int run = 0; run < kStartups; ++run) {
      std::istringstream in(bench::RunProgram({Self(), "--startup", g_dir.string()}));
      double total = 0, derive = 0;
      in >> total >> derive >> derivations;
      if (!in) Fail("startup child: unreadable answer");
      if (total - derive < bestTotal - bestDerive) bestTotal = total, bestDerive = derive;
    }

    const double ratio = guessArgon / guessRipemd;
    const double peakMiB = peakKiB / 1024;
    const double restMs = (bestTotal - bestDerive) * 1000;
    std::printf("kdf: one guess = derivation + key schedule + verifier decryption + CRC, one thread; "
                "vault setting %s\n",
                DescribeKdf(vaultKdf).c_str());
    std::printf("guess_ripemd: %.2f us\n", guessRipemd * 1e6);
    std::printf("guess_argon2id: %.1f ms\n", guessArgon * 1e3);
    std::printf("open_guess_ripemd: %.1f us  open_guess_argon2id: %.1f ms  (a whole wrong-password open each; "
                "ratio %.0f)\n",
                openRipemd * 1e6, openArgon * 1e3, openArgon / openRipemd);
    std::printf("guess_cost_ratio: %.0f (goal >= 100000: %s)\n", ratio, ratio >= 100000 ? "met" : "missed");
    std::printf("guess_peak_mib: %.1f (goal >= 64: %s)\n", peakMiB, peakMiB >= 64 ? "met" : "missed");
    std::printf("vault_startup: %.1f ms = key derivation %.1f ms (%llu keys) + rest %.1f ms (goal rest < 100 ms: %s)"
                "  (%d records, best of %d fresh processes)\n",
                bestTotal * 1000, bestDerive * 1000, derivations, restMs, restMs < 100 ? "met" : "missed", kRecords,
                kStartups);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
