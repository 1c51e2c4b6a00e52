// Fuzz target: SQL text parsed, planned and run against a small database
// (two tables with indexes, NULLs, a memo). Every input starts from the same
// file, copied from a template made once; memory tables are dropped after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "sql/ORBSQLProcessor.h"
#include "storage/ORBJournal.h"

namespace {

void RunText(orb::TORBDatabase& db, const std::string& text) {
  orb::TORBSQLProcessor p(db);
  p.SetSQL(text);
  try {
    p.Execute();
  } catch (const orb::EORBException&) {
  }
  if (db.InTransaction()) db.Rollback();
}

std::string& Folder() {
  static std::string folder;
  return folder;
}

struct TFixture {
  std::string dir, work;
  std::vector<char> bytes;
  int home = -1, here = -1;  // the caller's folder and ours, as descriptors

  TFixture() {
    orb::TORBLockRetry::Tries = 1;
    char tmpl[] = "/tmp/orbfuzzsql-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    Folder() = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    home = open(".", O_RDONLY | O_DIRECTORY);
    here = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (home < 0 || here < 0) abort();
    const std::string path = dir + "/template.orb";
    work = dir + "/work.orb";
    {
      orb::TORBDatabase db;
      db.SetDatabaseName("fuzzsql");
      db.SetDatabaseFileName(path);
      db.Password = "pw";
      db.SilentMode = true;
      db.CreateDatabase();
      db.Open();
      RunText(db,
              "CREATE TABLE LC (ID AUTOINC, Service STRING(20), CAT STRING(10), Qty INTEGER, Price FLOAT, "
              "Born DATE, Notes MEMO, PRIMARY KEY (ID), INDEX ByCat (CAT, Service), INDEX ByQty (Qty));"
              "CREATE TABLE CT (CAT STRING(10), Code INTEGER, INDEX ByCode (Code));");
      RunText(db,
              "INSERT INTO LC (Service, CAT, Qty, Price, Born, Notes) VALUES ('mail', 'Web', 3, 1.5, "
              "DATE '2008-02-01', 'long note');"
              "INSERT INTO LC (Service, CAT, Qty) VALUES ('bank', 'Banking', 1);"
              "INSERT INTO LC (Service, Qty, Price) VALUES ('misc', NULL, 2.25);"
              "INSERT INTO LC (Service, CAT, Qty) VALUES ('shop', 'web', 5);"
              "INSERT INTO CT VALUES ('Web', 1); INSERT INTO CT VALUES ('Banking', 2);"
              "INSERT INTO CT VALUES (NULL, 3); INSERT INTO CT VALUES ('Web', NULL)");
      db.Close();
    }
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  static TFixture fx;
  {
    std::ofstream out(fx.work, std::ios::binary | std::ios::trunc);
    out.write(fx.bytes.data(), static_cast<std::streamsize>(fx.bytes.size()));
  }
  unlink(orb::TORBJournal::PathFor(fx.work).c_str());
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Statements may name database files of their own (file.table): they are
  // looked for in our folder, never in the caller's, which holds the corpus.
  if (fchdir(fx.here) != 0) abort();
  {
    orb::TORBDatabase db;
    db.SetDatabaseName("fuzzsql");
    db.SetDatabaseFileName(fx.work);
    db.Password = "pw";
    db.SilentMode = true;
    db.Open();
    RunText(db, text);
    db.Close();
  }
  orb::TORBDatabase& mem = orb::DefaultSession().OpenDatabase("MEMORY");
  for (const std::string& t : mem.GetTableNames()) RunText(mem, "DROP TABLE MEMORY [" + t + "]");
  orb::DefaultSession().CloseDatabase(mem);
  if (fchdir(fx.home) != 0) abort();
  return 0;
}
