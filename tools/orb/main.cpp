// orb: the engine's command-line tool (create, inspect and check database files).
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PassVLTVersion.h"
#include "Sql.h"
#include "Tables.h"
#include "orb/ORBDataSet.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBTable.h"
#include "orb/ORBExcept.h"
#include "storage/ORBCheck.h"
#include "storage/ORBCipher.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBFreeSpace.h"
#include "storage/ORBJournal.h"
#include "storage/ORBPage.h"
#include "storage/ORBSystemFiles.h"

using namespace orb;

namespace {

// Printed for help and after every usage error. Exit code 2 for usage errors is set in main, not
// here.
const char* kUsage =
    "usage: orb COMMAND [ARGS]\n"
    "       orb --version | --help\n"
    "\n"
    "Commands:\n"
    "  create FILE [--password P | --password-file F] [--cipher ID|NAME]\n"
    "              [--kdf ripemd|argon2id [--kdf-memory MiB] [--kdf-passes N]]\n"
    "              [--page-size N] [--extent N] [--max-connections N]\n"
    "      Create a new database file (encrypted when a password is given).\n"
    "  info FILE [--password P | --password-file F]\n"
    "      Print the header fields and the key derivation; with a password, also\n"
    "      verify it.\n"
    "  check FILE [--password P | --password-file F]\n"
    "      Read every page and check the allocation maps and header counts;\n"
    "      prints one line per problem, or ok. Exit 1 when a problem is found.\n"
    "  sample FILE [--password P | --password-file F] [--cipher ID|NAME] --records N [--seed S]\n"
    "              (re)creates the vault table LC filled with generated records\n"
    "  dump FILE TABLE [--password P | --password-file F] [--index NAME] [--filter TEXT]\n"
    "              [--case-insensitive] [--no-partial-compare] [--limit N]\n"
    "              the table's rows as CSV, in index order, restricted by a filter\n"
    "              (a trailing * compares a prefix: [CAT] = 'Bank*' matches Banking)\n"
    "  import FILE TABLE --csv F [--password P | --password-file F]\n"
    "              appends the rows of a CSV file (header row of field names) in one transaction\n"
    "  sql FILE [--password P | --password-file F] [-c TEXT | -f SCRIPT] [--csv]\n"
    "      Run SQL statements (each ending at ';'), and dot commands (.help lists\n"
    "      them) on lines of their own; without -c or -f, from standard input, a\n"
    "      shell with line editing on a terminal. Each SELECT's rows are printed as\n"
    "      an aligned table, or as CSV with a header line (NULL as an empty field).\n"
    "      \"N rows affected\" goes to stderr for statements that change rows; an\n"
    "      error stops the input with exit 1.\n"
    "  repair FILE [--password P | --password-file F]\n"
    "      Rebuild the database into a new file and put it in place of the old one;\n"
    "      rows that cannot be read are skipped and listed. Exit 1 when it did not finish.\n"
    "  passwd FILE [--password P | --password-file F] (--new-password P | --new-password-file F)\n"
    "              [--cipher ID|NAME] [--kdf ripemd|argon2id [--kdf-memory MiB] [--kdf-passes N]]\n"
    "      Rebuild the database under a new password (and cipher, and key\n"
    "      derivation); the old file stays as it was unless the whole rebuild\n"
    "      succeeded. Without --kdf the file keeps its derivation.\n"
    "  copy-table FILE TABLE NEWTABLE [--password P | --password-file F]\n"
    "              [--to FILE2 [--to-password P | --to-password-file F]]\n"
    "              [--no-indexes] [--overwrite] [--ignore-errors]\n"
    "      Copy a table's structure, indexes and rows into a new table, in the same\n"
    "      database or in FILE2. With --ignore-errors rows that cannot be copied are\n"
    "      listed and skipped.\n"
    "  torture FILE --commits N --pages K [--password P | --password-file F] [--seed S]\n"
    "      Create K data pages (if the file is absent), then run N commits, each\n"
    "      rewriting every page with content derived from the commit number.\n"
    "  torture FILE --verify [--password P | --password-file F]\n"
    "      Recover an unfinished commit, then check that every page carries the\n"
    "      same commit number and the storage check passes.\n"
    "  help\n"
    "      Show this text.\n"
    "\n"
    "Passwords: --password P shows P to other users of the machine (process list);\n"
    "--password-file F reads the first line of F. With neither, a command that\n"
    "opens an encrypted file asks for the password on the terminal (not echoed).\n"
    "\n"
    "Ciphers: 0 Rijndael_128 (default), 1 Rijndael_256, 2 DES_Single, 3 DES_Triple,\n"
    "         4 Blowfish, 5 Twofish_128, 6 Twofish_256, 7 Square.\n"
    "Key derivation: ripemd (default; one unsalted digest of the password) or\n"
    "argon2id (salted and memory-hard; --kdf-memory MiB, default 64, at most 4096;\n"
    "--kdf-passes N, default 3, 1 to 64).\n"
    "Exit status: 0 success, 1 engine error, 2 usage error.\n";

// A separate type so that main can tell argument mistakes apart: they exit with 2 and reprint the
// usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// options maps each option to its value; a flag holds "1", and a repeated option keeps its last
// value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// argv[1] is the command, and options start at argv[2]. An argument is an option if it starts with
// "--", or if it is a two-character "-x" listed in valued; any other word, "-5" included, is
// positional. A valued option always takes the next argument, even one starting with "--", so
// "--password --csv" sets the password to "--csv".
Args Parse(int argc, char** argv, const std::vector<std::string>& valued, const std::vector<std::string>& flags = {}) {
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    const bool shortOption = s.size() == 2 && s[0] == '-' && std::find(valued.begin(), valued.end(), s) != valued.end();
    if (s.rfind("--", 0) == 0 || shortOption) {
      if (std::find(flags.begin(), flags.end(), s) != flags.end()) {
        a.options[s] = "1";
        continue;
      }
      bool known = false;
      for (const auto& v : valued) known |= v == s;
      // Any "--" word that is neither a flag nor a valued option is a usage error.
      if (!known) throw UsageError("unknown option " + s);
      if (i + 1 >= argc) throw UsageError("option " + s + " needs a value");
      a.options[s] = argv[++i];
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// Parses base 10 with strtol. Empty text, trailing characters such as "12k", or a value outside
// lo..hi is a usage error that names `what`.
long ParseNumber(const std::string& s, const char* what, long lo, long hi) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi)
    throw UsageError(std::string("invalid ") + what + ": " + s);
  return v;
}

// The password comes from --password or --password-file, never both. The file's whole content is
// taken, minus trailing CR and LF. --cipher accepts a name known to CipherIdByName or a number
// from 0 to kCipherCount - 1; without it, CipherID keeps TORBPassword's default.
TORBPassword PasswordFrom(const Args& a) {
  TORBPassword pw;
  auto p = a.options.find("--password");
  auto f = a.options.find("--password-file");
  if (p != a.options.end() && f != a.options.end()) throw UsageError("give --password or --password-file, not both");
  if (p != a.options.end()) pw.Password = p->second;
  if (f != a.options.end()) {
    std::ifstream in(f->second, std::ios::binary);
    if (!in) throw UsageError("cannot read password file " + f->second);
    std::stringstream ss;
    ss << in.rdbuf();
    pw.Password = ss.str();
    while (!pw.Password.empty() && (pw.Password.back() == '\n' || pw.Password.back() == '\r')) pw.Password.pop_back();
  }
  auto c = a.options.find("--cipher");
  if (c != a.options.end()) {
    int id = CipherIdByName(c->second);
    if (id < 0) id = static_cast<int>(ParseNumber(c->second, "cipher", 0, kCipherCount - 1));
    pw.CipherID = static_cast<uint8_t>(id);
  }
  return pw;
}

// --kdf and its parameters; false when --kdf is not given.
bool KdfFrom(const Args& a, TORBKdfSetting& kdf) {
  // Without --kdf, its parameters are refused, so they cannot be given silently to no effect.
  auto k = a.options.find("--kdf");
  if (k == a.options.end()) {
    if (a.options.count("--kdf-memory") || a.options.count("--kdf-passes"))
      throw UsageError("--kdf-memory and --kdf-passes need --kdf argon2id");
    return false;
  }
  std::string name = k->second;
  // The derivation name is matched case-insensitively.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "ripemd") {
    if (a.options.count("--kdf-memory") || a.options.count("--kdf-passes"))
      throw UsageError("--kdf ripemd takes no parameters");
    // ripemd resets the whole setting to TORBKdfSetting's default.
    kdf = TORBKdfSetting();
    return true;
  }
  if (name != "argon2id") throw UsageError("unknown key derivation: " + k->second);
  // For argon2id, a parameter not given keeps the value kdf already holds.
  kdf.Kdf = TORBKdf::Argon2id;
  if (a.options.count("--kdf-memory"))
    kdf.MemoryKiB = static_cast<uint32_t>(ParseNumber(a.options.at("--kdf-memory"), "memory (MiB)", 1, 4096)) * 1024;
  if (a.options.count("--kdf-passes"))
    kdf.Passes = static_cast<uint32_t>(ParseNumber(a.options.at("--kdf-passes"), "passes", 1, kKdfMaxPasses));
  return true;
}

bool PasswordGiven(const Args& a) { return a.options.count("--password") || a.options.count("--password-file"); }

// Reads a line from the terminal with echo off.
std::string AskPassword() {
  // The prompt goes to standard error so that standard output stays usable for results.
  std::cerr << "Password: " << std::flush;
  termios old{};
  // Echo is turned off only when standard input is a terminal; a piped password is read as a plain
  // line. TCSAFLUSH discards typed-ahead input at each switch.
  const bool terminal = tcgetattr(STDIN_FILENO, &old) == 0;
  if (terminal) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // Restores the saved terminal settings right after the line is read.
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << "\n";
  return line;
}

// Runs the command with its password. Given none on a terminal, a wrong
// (empty) password for an encrypted file is asked for once and the command
// runs again.
template <class F>
int WithPassword(const Args& a, F run) {
  // The first attempt uses whatever the options gave, possibly an empty password.
  TORBPassword pw = PasswordFrom(a);
  try {
    return run(pw);
  } catch (const EORBException& e) {
    // Only this one error code is retried, and only when no password option was given and standard
    // input is a terminal. Every other error propagates unchanged. run starts again from scratch,
    // so it must not rely on state left by the failed attempt.
    if (e.NativeErrorCode() != 30445 || PasswordGiven(a) || !isatty(STDIN_FILENO)) throw;
  }
  pw.Password = AskPassword();
  return run(pw);
}

// A rebuild's database component, with progress on a terminal.
struct RebuildRun {
  // No CipherID is set on the database here. The progress callback prints only when standard error
  // is a terminal: "\r" rewrites one line, and 100% ends it with a newline. The callback never
  // sets the bool.
  RebuildRun(const std::string& file, const TORBPassword& pw) {
    db.SetDatabaseName("orb");
    db.SetDatabaseFileName(file);
    db.Password = pw.Password;
    db.SilentMode = true;
    const bool terminal = isatty(STDERR_FILENO);
    const auto show = [terminal](TORBDatabase&, int percent, bool&) {
      if (terminal) std::cerr << "\r" << percent << "%" << (percent == 100 ? "\n" : "") << std::flush;
    };
    db.OnRepairProgress = show;
    db.OnChangePasswordProgress = show;
  }
  TORBDatabase db;
};

// Unlike PasswordFrom, only the file's first line is used, with CR and LF trimmed.
std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read password file " + path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

const std::string& OneFile(const Args& a) {
  // Commands calling this take exactly one positional argument, the database file.
  if (a.positional.size() != 1) throw UsageError(a.command + " takes one FILE");
  return a.positional[0];
}

int Create(const Args& a) {
  const std::string& file = OneFile(a);
  TORBPassword pw = PasswordFrom(a);
  long pageSize = kDefaultPageSize, extent = kDefaultExtentPageCount;
  // Page size and extent stay within 65535, so the casts to uint16_t below keep their values.
  if (a.options.count("--page-size")) pageSize = ParseNumber(a.options.at("--page-size"), "page size", kMinPageSize, 65535);
  if (a.options.count("--extent")) extent = ParseNumber(a.options.at("--extent"), "extent", 1, 65535);
  long maxConnections = kDefaultMaxConnections;
  if (a.options.count("--max-connections"))
    maxConnections = ParseNumber(a.options.at("--max-connections"), "connection count", 1, 100000);
  const bool kdfGiven = KdfFrom(a, pw.Kdf);
  // A key derivation needs a password to derive from.
  if (kdfGiven && pw.Password.empty()) throw UsageError("--kdf needs a password");
  TORBDiskPageManager pm;
  // Creates the file, then its system files sized for the connection count, then closes it.
  pm.CreateDatabaseFile(file, pw, static_cast<uint16_t>(extent), static_cast<uint16_t>(pageSize));
  TORBSystemFiles system(pm);
  system.Create(static_cast<int32_t>(maxConnections));
  pm.CloseDatabaseFile();
  std::cout << "created " << file;
  if (!pw.Password.empty()) std::cout << " (encrypted, cipher " << CipherName(pw.CipherID) << ", " << KdfName(pw.Kdf.Kdf) << ")";
  std::cout << "\n";
  return 0;
}

int Info(const Args& a) {
  const std::string& file = OneFile(a);
  TORBPassword pw = PasswordFrom(a);
  // With a password, the file is fully opened; it counts as verified only when it turns out to be
  // encrypted.
  const bool withPassword = a.options.count("--password") || a.options.count("--password-file");
  TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = true;
  bool verified = false;
  int kdfId = 0;
  if (withPassword) {
    pm.OpenDatabaseFile(file, pw, multiUser, false, needsRepair, readOnly);
    verified = pm.IsEncrypted();
  } else {
    // Without a password an encrypted file still shows its header.
    try {
      // Without a password, an unencrypted file opens normally here.
      pm.OpenDatabaseFile(file, pw, multiUser, false, needsRepair, readOnly);
    } catch (const EORBException& e) {
      // A derivation this build cannot use still shows the header.
      const int32_t code = e.NativeErrorCode();
      // For the three listed codes, the header is read straight from the file. FindHeader gives
      // the header's offset, with 0 as fallback. The header is decoded, and the verifier block
      // that follows it supplies the cipher and key-derivation ids.
      if (code != 30445 && code != 31032 && code != 31033) throw;
      TORBDatabaseFile f;
      f.OpenFile(file, TORBDatabaseFile::amReadOnly, TORBDatabaseFile::smShareReadWrite);
      int64_t base = 0;
      if (!f.FindHeader(&base)) base = 0;
      uint8_t buf[kHeaderSize];
      f.ReadBufferOrRaise(buf, 10464, base, kHeaderSize);
      pm.Header().Decode(buf);
      uint8_t block[kVerifierSize];
      f.ReadBufferOrRaise(block, 30439, base + pm.Header().HeaderSize, kVerifierSize);
      TORBPasswordVerifier v;
      v.Decode(block);
      pw.CipherID = v.CipherID;
      kdfId = v.KdfID;
      // Needs repair when the file state is not consistent or the file version is below the one
      // tested here.
      needsRepair = pm.Header().FileState != kFileStateConsistent || pm.Header().FileVersion < 2.99;
      f.CloseFile();
    }
  }
  const TORBFileHeader& h = pm.Header();
  // The cipher comes from the opened page manager when there is one, otherwise from the verifier
  // or --cipher.
  const uint8_t cipher = pm.IsOpen() ? pm.Password().CipherID : pw.CipherID;
  char version[32];
  std::snprintf(version, sizeof version, "%.2f", h.FileVersion);
  // The signature is printed as its full 16 bytes.
  std::cout << "Signature: " << std::string(h.Signature, 16) << "\n"
            << "FileVersion: " << version << "\n"
            << "PageSize: " << h.PageSize << "\n"
            << "ExtentPageCount: " << h.ExtentPageCount << "\n"
            << "TotalPageCount: " << h.TotalPageCount << "\n"
            << "LastUsedPageNo: " << h.LastUsedPageNo << "\n"
            << "ChangeCounter: " << h.ChangeCounter << "\n"
            << "FileState: " << static_cast<int>(h.FileState) << "\n"
            << "Encrypted: " << (h.Encrypted ? "yes" : "no") << "\n";
  if (h.Encrypted) {
    const char* name = CipherName(cipher);
    std::cout << "Cipher: " << static_cast<int>(cipher) << " " << (name ? name : "unknown") << "\n";
    // An opened file reports the derivation it actually used, replacing the verifier's id.
    if (pm.IsOpen()) kdfId = static_cast<int>(pm.Password().Kdf.Kdf);
    if (kdfId == static_cast<int>(TORBKdf::Ripemd))
      std::cout << "KeyDerivation: RIPEMD\n";
    else if (kdfId == static_cast<int>(TORBKdf::Argon2id))
      std::cout << "KeyDerivation: Argon2id (memory " << h.KdfMemoryKiB << " KiB, passes " << h.KdfPasses << ")\n";
    else
      std::cout << "KeyDerivation: unknown (id " << kdfId << ")\n";
  } else {
    std::cout << "Cipher: none\n";
  }
  if (pm.IsOpen()) {
    std::cout << "HeaderBase: " << pm.HeaderBase() << "\n";
    // The system directory, sessions and table list are read only when the file has pages beyond
    // the system directory page.
    if (h.TotalPageCount > kSystemDirectoryPageNo) {
      TORBSystemFiles system(pm);
      system.Open();
      for (const auto& [id, page] : system.Directory.Entries())
        std::cout << "SystemDirectory: entry " << static_cast<int>(id) << " at page " << page << "\n";
      std::cout << "SessionSlots: " << system.Sessions.SlotCount() << "\n";
      std::cout << "Tables: " << system.TableList.Entries().size() << "\n";
      for (const auto& t : system.TableList.Entries())
        std::cout << "Table: " << t.Name << " (id " << t.TableID << ")\n";
    }
  }
  if (pm.IsOpen() && h.TotalPageCount > kSystemDirectoryPageNo) {
    // The page manager is closed first because ListTables opens the file again through the table
    // layer.
    pm.CloseDatabaseFile();
    orbtool::ListTables(file, pw);
  }
  if (needsRepair) std::cout << "NeedsRepair: yes\n";
  if (verified) std::cout << "Password: verified\n";
  return 0;
}

int Check(const Args& a, const TORBPassword& pw) {
  const std::string& file = OneFile(a);
  TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = true;
  // The file is opened read-only.
  pm.OpenDatabaseFile(file, pw, multiUser, false, needsRepair, readOnly);
  int64_t leaked = 0;
  std::vector<std::string> problems = CheckStorage(pm, &leaked);
  // The checks run in stages: system files only if storage is clean, tables only if both are.
  if (problems.empty()) problems = CheckSystemFiles(pm);
  if (problems.empty()) {
    pm.CloseDatabaseFile();
    // CheckTables opens the file itself, hence the close just before.
    problems = orbtool::CheckTables(file, pw);
  }
  for (const auto& p : problems) std::cout << p << "\n";
  // Leaked pages are reported but do not count as a problem, so "ok" and exit 0 can still follow.
  if (leaked) std::cout << leaked << " pages allocated by an interrupted transaction are unused\n";
  if (problems.empty()) std::cout << "ok\n";
  return problems.empty() ? 0 : 1;
}

// Torture pages: data[0..3] commit number, [4..7] page number, [8..11]
// seed, then bytes that follow from all three.
void FillTorturePage(uint8_t* data, uint32_t size, uint32_t commit, int32_t pageNo, uint32_t seed) {
  // The three header values are written little-endian.
  PutLE(data, commit);
  PutLE(data + 4, pageNo);
  PutLE(data + 8, seed);
  // The rest of the page comes from the 32-bit xorshift steps below, started from a mix of seed,
  // commit and page number. The same three inputs always give the same bytes, which is what lets
  // TortureVerify rebuild and compare a page.
  uint32_t x = seed ^ (commit * 2654435761u) ^ (static_cast<uint32_t>(pageNo) * 40503u) ^ 0x9E3779B9u;
  for (uint32_t i = 12; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<uint8_t>(x);
  }
}

// The data pages of a torture file: every used page that is not a map page
// and was written.
std::vector<int32_t> TorturePages(TORBDiskPageManager& pm) {
  // Each used page's header is read from the file itself; a failed read, another marker or another
  // page type leaves the page out.
  std::vector<int32_t> pages;
  auto& fs = pm.FreeSpace();
  for (int32_t n = 0; n < pm.Header().TotalPageCount; ++n) {
    if (fs.IsMapPage(n) || !fs.IsPageUsed(n)) continue;
    uint8_t head[kPageHeaderSize] = {};
    if (pm.File().ReadBuffer(head, pm.PageOffset(n), kPageHeaderSize) && std::memcmp(head, "ORBP", 4) == 0 &&
        PageHeader::Type(head) == ptTableRecord)
      pages.push_back(n);
  }
  return pages;
}

int TortureVerify(const std::string& file, const TORBPassword& pw) {
  TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = false;
  // Opened for writing; a leftover repair flag counts as one problem.
  pm.OpenDatabaseFile(file, pw, multiUser, true, needsRepair, readOnly);
  int bad = 0;
  if (needsRepair) {
    std::cout << "database needs repair\n";
    ++bad;
  }
  std::vector<std::string> problems = CheckStorage(pm);
  if (problems.empty()) problems = CheckSystemFiles(pm);
  for (const auto& p : problems) {
    std::cout << p << "\n";
    ++bad;
  }
  std::vector<int32_t> pages = TorturePages(pm);
  // -1 means no data page was seen yet; it is printed as is when the file has none.
  int64_t commit = -1;
  std::vector<uint8_t> expect(pm.PageDataSize);
  for (int32_t no : pages) {
    TORBPageHandle page(pm, pm.GetPage(0, no, false, ptAny));
    const uint32_t c = GetLE<uint32_t>(page->Data());
    // The first page's commit number becomes the one every other page must match.
    if (commit < 0) commit = c;
    // Each page is rebuilt from its own commit number and stored seed, so torn content fails the
    // comparison even when the first bytes look right.
    FillTorturePage(expect.data(), pm.PageDataSize, c, no, GetLE<uint32_t>(page->Data() + 8));
    if (c != commit || std::memcmp(expect.data(), page->Data(), pm.PageDataSize) != 0) {
      std::cout << "page " << no << " holds commit " << c << ", expected " << commit << "\n";
      ++bad;
    }
  }
  std::cout << "commit " << commit << " on " << pages.size() << " pages" << (bad ? "" : ", ok") << "\n";
  // Any problem, repair flag or mismatching page gives exit 1.
  return bad ? 1 : 0;
}

int Torture(const Args& a) {
  const std::string& file = OneFile(a);
  TORBPassword pw = PasswordFrom(a);
  if (a.options.count("--verify")) return TortureVerify(file, pw);
  // --verify needs neither count, while a run needs both.
  if (!a.options.count("--commits") || !a.options.count("--pages")) throw UsageError("torture needs --commits and --pages, or --verify");
  const long commits = ParseNumber(a.options.at("--commits"), "commit count", 0, 2000000000L);
  const long pageCount = ParseNumber(a.options.at("--pages"), "page count", 1, 1000000L);
  // Without --seed the seed is 1.
  const uint32_t seed = a.options.count("--seed") ? static_cast<uint32_t>(ParseNumber(a.options.at("--seed"), "seed", 0, 0x7FFFFFFF)) : 1;
  TORBDiskPageManager pm;
  std::vector<int32_t> pages;
  uint32_t commit = 0;
  // An absent file is created with pageCount data pages at commit 0, written by one ApplyChanges
  // call.
  if (access(file.c_str(), F_OK) != 0) {
    pm.CreateDatabaseFile(file, pw);
    TORBSystemFiles(pm).Create();
    for (long i = 0; i < pageCount; ++i) {
      TORBPageHandle p(pm, pm.AddPage(0, ptTableRecord));
      FillTorturePage(p->Data(), pm.PageDataSize, 0, p->PageNo, seed);
      pages.push_back(p->PageNo);
    }
    pm.ApplyChanges(0);
    std::cout << "commit 0" << std::endl;
  } else {
    bool multiUser = false, needsRepair = false, readOnly = false;
    pm.OpenDatabaseFile(file, pw, multiUser, true, needsRepair, readOnly);
    // For an existing file, the commit number continues from the first data page. --pages is then
    // not used: the pages already present are rewritten.
    pages = TorturePages(pm);
    if (!pages.empty()) {
      TORBPageHandle p(pm, pm.GetPage(0, pages[0], false, ptAny));
      commit = GetLE<uint32_t>(p->Data());
    }
  }
  for (long i = 0; i < commits; ++i) {
    ++commit;
    for (int32_t no : pages) {
      TORBPageHandle p(pm, pm.GetPage(0, no, false, ptAny));
      FillTorturePage(p->Data(), pm.PageDataSize, commit, no, seed);
      // Marked dirty so that ApplyChanges writes the page.
      p->IsDirty = true;
    }
    // One ApplyChanges call per commit writes every page of that commit together.
    pm.ApplyChanges(0);
    // std::endl flushes, so each commit's line is out before the next commit starts.
    std::cout << "commit " << commit << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command, the usage text goes to standard error, and the exit code is 2.
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (cmd == "--version") {
    std::cout << "orb " PASSVLT_VERSION "\n";
    return 0;
  }
  try {
    if (cmd == "create")
      return Create(Parse(argc, argv,
                          {"--password", "--password-file", "--cipher", "--kdf", "--kdf-memory", "--kdf-passes",
                           "--page-size", "--extent", "--max-connections"}));
    if (cmd == "torture") {
      // --verify takes no value: give it one so the parser stays simple.
      std::vector<char*> args(argv, argv + argc);
      std::string yes = "1";
      for (size_t i = 0; i < args.size(); ++i)
        if (std::string(args[i]) == "--verify") args.insert(args.begin() + static_cast<long>(i) + 1, yes.data()), ++i;
      return Torture(Parse(static_cast<int>(args.size()), args.data(),
                           {"--password", "--password-file", "--commits", "--pages", "--seed", "--verify"}));
    }
    if (cmd == "repair") {
      const Args a = Parse(argc, argv, {"--password", "--password-file"});
      // A RebuildRun is built inside the callback, so a retry with an asked password starts from a
      // new database component.
      return WithPassword(a, [&](const TORBPassword& pw) {
        RebuildRun run(OneFile(a), pw);
        std::string log;
        const bool ok = run.db.RepairDatabase(log);
        // The repair log comes first; RepairDatabase's result sets both the final line and the
        // exit code.
        std::cout << log << (ok ? "repaired\n" : "not repaired; the file is as it was\n");
        return ok ? 0 : 1;
      });
    }
    if (cmd == "passwd") {
      const Args a = Parse(argc, argv,
                           {"--password", "--password-file", "--new-password", "--new-password-file", "--cipher",
                            "--kdf", "--kdf-memory", "--kdf-passes"});
      TORBKdfSetting kdf;
      // The derivation and the new password are read before the old password is used, so their
      // usage errors show without any prompt.
      const bool newKdf = KdfFrom(a, kdf);
      std::string next;
      if (a.options.count("--new-password") && a.options.count("--new-password-file"))
        throw UsageError("give --new-password or --new-password-file, not both");
      if (a.options.count("--new-password")) next = a.options.at("--new-password");
      else if (a.options.count("--new-password-file")) next = ReadPasswordFile(a.options.at("--new-password-file"));
      else throw UsageError("passwd needs --new-password P or --new-password-file F");
      return WithPassword(a, [&](TORBPassword pw) {
        const bool newCipher = a.options.count("--cipher") > 0;
        // pw.CipherID holds the --cipher value when given. It is saved here, then zeroed for
        // opening, as the existing comment notes.
        const uint8_t cipher = pw.CipherID;
        pw.CipherID = 0;  // opening reads the cipher from the file
        RebuildRun run(OneFile(a), pw);
        std::string log;
        // The four cases pick re-encryption when --cipher is given and pass a derivation only when
        // --kdf is given.
        if (newCipher && newKdf) run.db.ReEncryptDatabase(next, cipher, kdf, log);
        else if (newCipher) run.db.ReEncryptDatabase(next, cipher, log);
        else if (newKdf) run.db.ChangePassword(next, kdf, log);
        else run.db.ChangePassword(next, log);
        std::cout << log << "password changed\n";
        return 0;
      });
    }
    if (cmd == "copy-table") {
      const Args a = Parse(argc, argv, {"--password", "--password-file", "--to", "--to-password", "--to-password-file"},
                           {"--no-indexes", "--overwrite", "--ignore-errors"});
      // Takes exactly FILE, TABLE and NEWTABLE as positionals.
      if (a.positional.size() != 3) throw UsageError("copy-table needs FILE, TABLE and NEWTABLE");
      if (a.options.count("--to-password") && a.options.count("--to-password-file"))
        throw UsageError("give --to-password or --to-password-file, not both");
      const std::string to = a.options.count("--to") ? a.options.at("--to") : std::string();
      // A target password makes sense only with a target file.
      if (to.empty() && (a.options.count("--to-password") || a.options.count("--to-password-file")))
        throw UsageError("--to-password needs --to FILE2");
      std::string toPassword;
      if (a.options.count("--to-password")) toPassword = a.options.at("--to-password");
      else if (a.options.count("--to-password-file")) toPassword = ReadPasswordFile(a.options.at("--to-password-file"));
      return WithPassword(a, [&](const TORBPassword& pw) {
        RebuildRun run(a.positional[0], pw);
        TORBTable t;
        t.SetDatabaseName("orb");
        t.SetTableName(a.positional[1]);
        const bool terminal = isatty(STDERR_FILENO);
        t.OnCopyProgress = [terminal](TDataSet&, int percent, bool&) {
          if (terminal) std::cerr << "\r" << percent << "%" << std::flush;
        };
        std::string log;
        bool cont = true;
        // Indexes are copied unless --no-indexes is given; --overwrite and --ignore-errors are
        // passed as booleans.
        t.CopyTable(a.positional[2], log, to, toPassword, !a.options.count("--no-indexes"),
                    a.options.count("--overwrite") > 0, a.options.count("--ignore-errors") > 0, 0, 100, cont);
        // Closes the progress line even when no callback reached 100.
        if (terminal) std::cerr << "\r100%\n";
        std::cout << log << (log.empty() ? "copied\n" : "copied; the rows listed above were skipped\n");
        // Skipped rows give exit 1 even though the copy finished.
        return log.empty() ? 0 : 1;
      });
    }
    if (cmd == "sql") {
      // -c and -f work as short options because they appear in the valued list.
      const Args a = Parse(argc, argv, {"--password", "--password-file", "-c", "-f"}, {"--csv"});
      if (a.options.count("-c") && a.options.count("-f")) throw UsageError("sql takes -c TEXT or -f SCRIPT, not both");
      std::string text;
      // given tells an empty -c text apart from none: even an empty -c keeps Sql from reading
      // standard input.
      const bool given = a.options.count("-c") || a.options.count("-f");
      if (a.options.count("-c")) {
        text = a.options.at("-c");
      } else if (a.options.count("-f")) {
        std::ifstream in(a.options.at("-f"), std::ios::binary);
        // The script is read whole, in binary mode, and passed on as text.
        if (!in) throw UsageError("cannot read script " + a.options.at("-f"));
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
      }
      const std::string file = OneFile(a);
      return WithPassword(a, [&](const TORBPassword& pw) {
        // The -c or -f text is passed by pointer; nullptr makes Sql read standard input.
        orbtool::Sql(file, pw, given ? &text : nullptr, a.options.count("--csv") > 0);
        return 0;
      });
    }
    if (cmd == "check") {
      const Args a = Parse(argc, argv, {"--password", "--password-file"});
      // check may ask for a password, unlike info below.
      return WithPassword(a, [&](const TORBPassword& pw) { return Check(a, pw); });
    }
    // info is not wrapped in WithPassword, so it never asks for a password.
    if (cmd == "info") return Info(Parse(argc, argv, {"--password", "--password-file"}));
    if (cmd == "sample") {
      const Args a = Parse(argc, argv, {"--password", "--password-file", "--cipher", "--records", "--seed"});
      if (!a.options.count("--records")) throw UsageError("sample needs --records N");
      // Accepts 0 to 100000000 records.
      const long records = ParseNumber(a.options.at("--records"), "record count", 0, 100000000L);
      const unsigned seed =
          a.options.count("--seed") ? static_cast<unsigned>(ParseNumber(a.options.at("--seed"), "seed", 0, 0x7FFFFFFF)) : 1u;
      return WithPassword(a, [&](const TORBPassword& pw) {
        orbtool::Sample(OneFile(a), pw, records, seed);
        return 0;
      });
    }
    if (cmd == "dump" || cmd == "import") {
      // dump and import share one option set, so each accepts the other's options and ignores
      // them.
      const Args a = Parse(argc, argv, {"--password", "--password-file", "--index", "--filter", "--limit", "--csv"},
                           {"--case-insensitive", "--no-partial-compare"});
      if (a.positional.size() != 2) throw UsageError(cmd + " needs FILE and TABLE");
      const auto opt = [&](const char* name) { return a.options.count(name) ? a.options.at(name) : std::string(); };
      if (cmd == "dump") {
        // Without --limit the limit is -1, which Dump treats as no limit.
        const long limit = a.options.count("--limit") ? ParseNumber(opt("--limit"), "limit", 0, 2000000000L) : -1;
        uint8_t options = 0;
        // The two flags are OR-ed into the filter options given to the table.
        if (a.options.count("--case-insensitive")) options |= foCaseInsensitive;
        if (a.options.count("--no-partial-compare")) options |= foNoPartialCompare;
        return WithPassword(a, [&](const TORBPassword& pw) {
          orbtool::Dump(a.positional[0], pw, a.positional[1], opt("--index"), opt("--filter"), options, limit);
          return 0;
        });
      }
      // An empty --csv value is refused just like a missing one.
      if (opt("--csv").empty()) throw UsageError("import needs --csv F");
      return WithPassword(a, [&](const TORBPassword& pw) {
        const long n = orbtool::Import(a.positional[0], pw, a.positional[1], opt("--csv"));
        std::cout << n << " rows imported\n";
        return 0;
      });
    }
    throw UsageError("unknown command " + cmd);
  } catch (const UsageError& e) {
    std::cerr << "orb: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const EORBException& e) {
    std::cerr << "orb: " << e.Message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "orb: " << e.what() << "\n";
    return 1;
  }
}
