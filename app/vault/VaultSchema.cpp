// The vault's three tables, field by field and index by index.
#include "VaultSchema.h"

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"

using namespace orb;

namespace passvlt {

// Clearing first means a component that already had definitions ends with exactly these fields and
// indexes.
void DefineLC(TORBTable& t) {
  TFieldDefs& f = t.FieldDefs();
  f.Clear();
  f.Add("Service", TFieldType::ftString, 105);
  f.Add("UserName", TFieldType::ftString, 105);
  f.Add("Password", TFieldType::ftString, 45);
  f.Add("DateSet", TFieldType::ftDate);
  f.Add("DateReset", TFieldType::ftDate);
  f.Add("OldPassword", TFieldType::ftString, 45);
  f.Add("NewPassword", TFieldType::ftString, 45);
  f.Add("DateCycle", TFieldType::ftDate);
  f.Add("Description", TFieldType::ftMemo);
  f.Add("CAT", TFieldType::ftString, 20);
  TIndexDefs& i = t.IndexDefs();
  i.Clear();
  i.Add("ServiceI", "Service");
  i.Add("SetDate", "DateSet;Service");
  i.Add("CycleDate", "DateCycle");
  i.Add("User", "UserName;Service");
  i.Add("CAT", "CAT;Service");
  // RSetDate has the same fields as SetDate but is created with ixDescending, and its DescFields
  // names DateSet.
  i.Add("RSetDate", "DateSet;Service", ixDescending).DescFields = "DateSet";
}

// adminlc holds the single settings row written by CreateVaultFile. EDBPassword receives the
// recovery answer and sQuestion the question. The size constants come from the header, so their
// limits match the values that callers check.
void DefineAdmin(TORBTable& t) {
  TFieldDefs& f = t.FieldDefs();
  f.Clear();
  f.Add("adPassword", TFieldType::ftString, kPasswordSize);
  f.Add("PW0D", TFieldType::ftDate);
  f.Add("DaysReset", TFieldType::ftInteger);
  f.Add("EDBLocation", TFieldType::ftString, kLocationSize);
  f.Add("EDBPassword", TFieldType::ftString, 175);
  f.Add("FILTERCAT", TFieldType::ftInteger);
  f.Add("ORDERREC", TFieldType::ftInteger);
  f.Add("Misc1", TFieldType::ftString, 36);
  f.Add("Misc2", TFieldType::ftString, kKnownMachinesSize);
  f.Add("sQuestion", TFieldType::ftString, kQuestionSize);
  f.Add("RestoreSet", TFieldType::ftString, 10);
  f.Add("PW1", TFieldType::ftString, kPasswordSize);
  f.Add("PW1D", TFieldType::ftDate);
  f.Add("PW2", TFieldType::ftString, kPasswordSize);
  f.Add("PW2D", TFieldType::ftDate);
  // No indexes: the table holds one row.
  t.IndexDefs().Clear();
}

void DefineQVE(TORBTable& t) {
  TFieldDefs& f = t.FieldDefs();
  f.Clear();
  f.Add("PWI", TFieldType::ftBlob);
  f.Add("PW", TFieldType::ftString, 45);
  f.Add("PWN", TFieldType::ftInteger);
  f.Add("LastDate", TFieldType::ftDate);
  f.Add("TimesUsed", TFieldType::ftInteger);
  f.Add("PW12", TFieldType::ftBlob);
  f.Add("PW16", TFieldType::ftBlob);
  f.Add("PW24", TFieldType::ftBlob);
  for (const char* name : {"TPW1", "TPW2", "TPW3", "TPW4"}) f.Add(name, TFieldType::ftString, 45);
  for (const char* name : {"SPW1", "SPW2", "SPW3", "SPW4"}) f.Add(name, TFieldType::ftBoolean);
  for (const char* name : {"PD1", "PD2", "PD3", "PD4"}) f.Add(name, TFieldType::ftDate);
  // QVE is defined here but filled from the picture file, not by CreateVaultFile.
  t.IndexDefs().Clear();
}

void CreateVaultFile(const std::string& path, const std::string& password, const TAdminRow& row,
                     const orb::TORBKdfSetting& kdf) {
  struct stat st;
  // The check runs before any database is created, so an existing file is never opened or
  // overwritten by this function.
  if (::stat(path.c_str(), &st) == 0) throw std::runtime_error("A vault file already exists at " + path);
  // Each call gets a distinct database name in the process (NewVault1, NewVault2, ...), so the
  // tables below attach by name to this database and not to one made by another call.
  static std::atomic<int> serial{0};
  TORBDatabase db;
  db.SetDatabaseName("NewVault" + std::to_string(++serial));
  db.SetDatabaseFileName(path);
  db.Password = password;
  db.Kdf = kdf;
  db.SilentMode = true;
  // The database must exist before the tables, which find it through DatabaseName.
  db.CreateDatabase();
  const auto table = [&](const char* name, void (*define)(TORBTable&)) {
    auto t = std::make_unique<TORBTable>();
    t->SetDatabaseName(db.DatabaseName());
    t->SetTableName(name);
    define(*t);
    t->CreateTable();
    return t;
  };
  // QVE comes from the picture file at start-up.
  table("LC", DefineLC);
  auto admin = table("adminlc", DefineAdmin);
  admin->Open();
  admin->Append();
  admin->FieldByName("adPassword").SetAsString(row.ProgramPassword);
  admin->FieldByName("PW0D").SetAsDateTime(row.Today);
  admin->FieldByName("DaysReset").SetAsInteger(row.DaysReset);
  admin->FieldByName("EDBLocation").SetAsString(row.Location);
  admin->FieldByName("EDBPassword").SetAsString(row.Answer);
  admin->FieldByName("FILTERCAT").SetAsInteger(-1);
  admin->FieldByName("ORDERREC").SetAsInteger(0);
  admin->FieldByName("Misc2").SetAsString(row.KnownMachines);
  admin->FieldByName("sQuestion").SetAsString(row.Question);
  admin->FieldByName("RestoreSet").SetAsString("1");
  // A data password equal to the program password is stored as empty, so PW1 holds a value only
  // when the two differ.
  admin->FieldByName("PW1").SetAsString(row.DataPassword == row.ProgramPassword ? "" : row.DataPassword);
  admin->FieldByName("PW2D").SetAsDateTime(0);
  // The row is posted and the table closed before the database is closed.
  admin->Post();
  admin->Close();
  db.Close();
}

}  // namespace passvlt
