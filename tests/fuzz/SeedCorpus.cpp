// Writes seed inputs for the fuzz targets, made with the engine itself:
// compressed buffers, compressed streams, variants, metadata, databases and
// filter texts.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/ORBCompressedStream.h"
#include "storage/ORBCompression.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBSystemFiles.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBDiskTableData.h"
#include "tables/ORBMetaData.h"

namespace {

// Creates the folder on every call and ignores the result, so a folder that already exists is
// fine; if the file cannot be opened, that seed is dropped without a message.
void Save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Reads the whole file one byte at a time; a file that cannot be opened gives an empty vector, and
// that empty vector is then saved as the seed.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  int c;
  while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return v;
}

}  // namespace

// Seeds go under argv[1], or "corpus" when no argument is given, with one subfolder per target.
int main(int argc, char** argv) {
  using namespace orb;
  const std::string root = argc > 1 ? argv[1] : "corpus";
  mkdir(root.c_str(), 0755);
  std::string text;
  // 60 copies of a 22-byte phrase make 1320 bytes of highly repetitive text, which each algorithm
  // can shrink well.
  for (int i = 0; i < 60; ++i) text += "password vault record ";
  const std::vector<uint8_t> plain(text.begin(), text.end());
  // Each algorithm gives two seeds: a raw compressed buffer for "decompress" and a block stream
  // for "compressed_stream".
  for (uint8_t alg : {caZlib, caBzip, caPPM}) {
    std::vector<uint8_t> packed;
    CompressBuffer(alg, 3, plain.data(), plain.size(), packed);
    // For 1320 plain bytes the quarter is 330 (0x014A), so the header bytes are alg - 1, 0x01,
    // 0x4A; lengths above 65535 would not fit these two bytes.
    const size_t quarter = plain.size() / 4;
    std::vector<uint8_t> seed = {static_cast<uint8_t>(alg - 1), static_cast<uint8_t>(quarter >> 8),
                                 static_cast<uint8_t>(quarter & 0xFF)};
    seed.insert(seed.end(), packed.begin(), packed.end());
    Save(root + "/decompress", "alg" + std::to_string(alg), seed);

    // The blob stream writes its compressed blocks into the memory stream base, and base's bytes
    // become the body of the seed.
    TORBMemoryStream base;
    TORBCompressedStreamInfo info{1024, 0, 0, 0, alg, 3};
    TORBCompressedBLOBStream s(base, false, true, info);
    s.Write(plain.data(), static_cast<int64_t>(plain.size()));
    const auto stored = s.Info();
    // The block count is cut to its low 8 bits by the cast, and the four trailing zero bytes end
    // the fixed 8-byte header before the stream bytes.
    std::vector<uint8_t> header = {alg, 2, 0, static_cast<uint8_t>(stored.BlockCount), 0, 0, 0, 0};
    header.insert(header.end(), base.Data(), base.Data() + base.GetSize());
    Save(root + "/compressed_stream", "alg" + std::to_string(alg), header);
  }
  // Each seed holds two variants written one after the other, so the target reads a sequence;
  // "date" stores the same day first as text and then as a date.
  std::vector<uint8_t> variants;
  TORBVariant v;
  v.SetString("2008-02-01", stString);
  v.SaveToStream(variants);
  v.SetDate(DayNumber(2008, 2, 1));
  v.SaveToStream(variants);
  Save(root + "/variant", "date", variants);
  variants.clear();
  v.SetInteger(-5, stSmallInt);
  v.SaveToStream(variants);
  v.SetFloat(2.5, stCurrency);
  v.SaveToStream(variants);
  Save(root + "/variant", "numbers", variants);

  TORBTableMetaData m;
  // Only type 1 gets a size (10); the other four types are given 0.
  for (uint8_t t : {uint8_t{1}, uint8_t{7}, uint8_t{12}, uint8_t{25}, uint8_t{33}}) {
    TORBFieldDef f;
    f.Name = "F" + std::to_string(t);
    f.SetType(t, t == 1 ? 10 : 0);
    m.Fields.Add(f);
  }
  // The default value on the first field, the descending NO_CASE index and the check constraint on
  // F7 put each metadata section into the saved bytes.
  m.Fields[0].DefaultValue.SetString("x", stString);
  TORBIndexDef idx;
  idx.Name = "ByF1";
  idx.AssignColumns({"F1"}, {"DESC"}, {"NO_CASE"});
  m.Indexes.Add(idx);
  TORBConstraintDef c;
  c.ConstraintType = ctCheck;
  c.Name = "chk";
  c.Object = {"F7", 2};
  c.MinValue.SetInteger(0, stInteger);
  m.Constraints.Add(c);
  Save(root + "/metadata", "table", m.Save());

  // Plain, RIPEMD-keyed and Argon2id-keyed (small parameters, so that the
  // fuzzer spends its time on the file, not on the derivation).
  const std::pair<std::string, TORBKdfSetting> kinds[] = {
      {"", {}}, {"pw", {}}, {"pw", {TORBKdf::Argon2id, 8, 1}}};
  // Each kind is built at the same path, read back and then removed, so every iteration starts
  // from a missing file.
  for (const auto& [pw, kdf] : kinds) {
    const std::string path = root + "/seed.orb";
    {
      TORBDiskPageManager pm;
      pm.CreateDatabaseFile(path, TORBPassword{pw, 0, kdf}, 8, 512);
      TORBSystemFiles sys(pm);
      sys.Create(8);
      TORBInternalDBTransactedAccessFile meta(pm, ptTableMetaData);
      meta.Create(kSystemSession);
      auto bytes = m.Save();
      meta.WriteFile(kSystemSession, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 6);
      // The table list entry named "T" points both of its page numbers at the start page of the
      // metadata file written above.
      sys.TableList.Add({"T", pm.GetNextObjectID(), meta.StartPageNo, meta.StartPageNo, 3});
      sys.TableList.Save();
      pm.ApplyChanges(kSystemSession);
    }
    // An empty password names the seed "plain"; otherwise the Argon2id setting picks
    // "encrypted-argon2id", and the default setting picks "encrypted".
    Save(root + "/database_file",
         pw.empty() ? "plain" : kdf.Kdf == TORBKdf::Argon2id ? "encrypted-argon2id" : "encrypted", Slurp(path));
    std::remove(path.c_str());
  }

  // A table with an index and BLOB values, small pages, plain and encrypted.
  for (std::string pw : {"", "pw"}) {
    // Unlike the loop above, this database is built through the table layer, with real records and
    // blobs.
    const std::string path = root + "/table.orb";
    TORBDiskDatabaseData::CreateDatabase(path, TORBPassword{pw, 0}, 512);
    {
      TORBDiskDatabaseData db(path, TORBPassword{pw, 0});
      TORBFieldDefs f;
      TORBFieldDef id, s, memo;
      id.Name = "ID";
      id.SetType(7);
      s.Name = "S";
      s.SetType(2, 30);
      memo.Name = "M";
      memo.SetType(33);
      memo.BlobBlockSize = 4096;
      memo.BlobCompressionAlgorithm = 1;
      memo.BlobCompressionMode = 1;
      f.Add(id);
      f.Add(s);
      f.Add(memo);
      TORBIndexDefs ix;
      TORBIndexDef byS;
      byS.Name = "ByS";
      byS.Columns = {{"S", true, false, 8}};
      ix.Add(byS);
      TORBDiskTableData& t = db.GetTableData("T");
      t.CreateTable(0, f, ix, {});
      TORBTableCursor c;
      t.OpenTable(c);
      // Record i gets ID i and S = "value <i*37> with a longer tail", for example "value 74 with a
      // longer tail" for i = 2. Its blob holds 1300 'a' bytes for i = 0, else 30*i copies of
      // 'a'+i, so i = 4 gives 120 'e' bytes.
      for (int i = 0; i < 5; ++i) {
        c.Record = t.NewRecord();
        SetFieldData(0, t.Fields(), c.Record.data(), &i);
        const std::string v = "value " + std::to_string(i * 37) + " with a longer tail";
        SetFieldData(1, t.Fields(), c.Record.data(), v.c_str());
        t.SetBlobValue(c, 2, std::vector<uint8_t>(static_cast<size_t>(i == 0 ? 1300 : 30 * i), static_cast<uint8_t>('a' + i)));
        t.InsertRecord(c);
      }
      // The table is closed inside the scope, before the database object is destroyed and the file
      // is read back.
      t.CloseTable(c);
    }
    Save(root + "/database_file", pw.empty() ? "table-plain" : "table-encrypted", Slurp(path));
    std::remove(path.c_str());
  }

  // Filter texts as the vault writes them, and the rest of the language.
  const char* const filters[] = {
      " UPPER([SERVICE]) LIKE '%AB''C%' OR UPPER([PASSWORD]) LIKE '%AB''C%'OR UPPER([USERNAME]) LIKE '%AB''C%'",
      "[CAT] = 'Banking' AND [CAT] NOT LIKE '*%Banking' OR [CAT] = 'WEB*' AND [CAT] NOT LIKE '*%WEB*'",
      "DateSet >= '01/02/2008' and [CAT] NOT LIKE '%*%'",
      "DateReSet >= '2008-03-01' AND [DateReset] <='2008-04-01' and [CAT] NOT LIKE '%*%'",
      "N BETWEEN -1 AND 2.5E1 AND NOT N IN (1, 2) OR (N = 3) IS NOT UNKNOWN",
      "CASE N WHEN 3 THEN 'x' ELSE SUBSTRING(SERVICE FROM 2 FOR 3) END || TRIM(CAT) LIKE 'a!_%' ESCAPE '!'",
      "TOSTRING(TODATE('01/02/08 1:05 PM', 'DD/MM/YY H:NN AMPM'), 'YYYY-MM-DD HH24 DAY MONTH RM Q DY DW') <> ''",
      "CAST(N AS VARCHAR(3)) = COALESCE(NULL, '3') AND POSITION('a' IN SERVICE) >= LENGTH(CAT) - 2 /* c */",
      "ROUND(F * 2.5 / 3, 1, HALFUP) + POWER(2, N) - SQRT(ABS(N)) > EXTRACT(YEAR FROM DateSet) -- c",
      "DateSet - 30 < DATE '2008-02-01' OR DateSet = TIMESTAMP '2008-02-01 00:00:00' OR SUM(N) > COUNT(*)",
  };
  // n % 4 cycles the first byte through 0, 1, 2, 3 over the ten filters, and n++ names them
  // filter0 to filter9.
  int n = 0;
  for (const char* f : filters) {
    std::string text(1, static_cast<char>(n % 4));  // the options byte
    text += f;
    Save(root + "/expression", "filter" + std::to_string(n++), std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Statements over the SQL target's tables LC and CT.
  const char* const statements[] = {
      "SELECT DISTINCT CAT FROM LC ORDER BY CAT",
      "SELECT TOP 2, 2 LC.Service, CT.Code FROM LC LEFT JOIN CT ON LC.CAT = CT.CAT WHERE CT.Code IS NULL ORDER BY 1",
      "SELECT CAT, COUNT(*), SUM(Qty), AVG(Price) FROM LC GROUP BY CAT HAVING COUNT(*) > 1 ORDER BY 2 DESC",
      "SELECT Code FROM CT UNION SELECT Qty FROM LC INTERSECT SELECT ID FROM LC EXCEPT SELECT 9",
      "SELECT * FROM LC NATURAL FULL JOIN CT WHERE EXISTS (SELECT * FROM CT c WHERE c.Code = LC.Qty)",
      "START TRANSACTION; UPDATE LC SET Qty = Qty + 1, CAT = UPPER(CAT) WHERE ID IN (SELECT Code FROM CT); "
      "DELETE FROM CT WHERE Code > 1; INSERT INTO CT SELECT CAT, Qty FROM LC; COMMIT",
      "CREATE TABLE MEMORY M (a INTEGER, b STRING(5)); INSERT INTO MEMORY M VALUES (1, 'x');"
      "SELECT * INTO N FROM MEMORY M; ALTER TABLE N ADD c FLOAT; DROP TABLE N",
  };
  // Statements are saved as bare text, with no leading options byte, named statement0 to
  // statement6.
  n = 0;
  for (const char* s : statements)
    Save(root + "/sql", "statement" + std::to_string(n++), std::vector<uint8_t>(s, s + std::strlen(s)));

  // CSV files in the layouts the import knows; a first byte of 1 puts a
  // column mapping on the first line.
  const std::pair<char, const char*> csvFiles[] = {
      {0, "name,url,username,password\nmail,https://mail.example,me,p1\nShop,,ann,\"p,2\"\n"},
      {0, "Title,Username,Password,URL,Notes,Group\r\nBank,ann,x7#Vq,https://bank.example,\"two\r\nlines\",Banking\r\n"},
      {0, "\xEF\xBB\xBFurl,username,password\nhttps://only.example,u,\"say \"\"hi\"\"\"\n\n"},
      {0, "folder,favorite,type,name,notes,fields,login_uri,login_username,login_password\n"
          "Work,,login,Wiki,note,,https://wiki.example,wu,p3\n"},
      {0, "account,login,password,website,comments,category\nForum,fo,p4,,,Social\n"},
      {1, "service=Site,user=Login,password=Secret,category=Kind\nSite,Login,Secret,Kind,Extra\nA,b,c,WEB,d\n"},
  };
  n = 0;
  for (const auto& [flag, body] : csvFiles) {
    // The flag byte comes first, then the CSV text without its terminating zero.
    std::vector<uint8_t> bytes(1, static_cast<uint8_t>(flag));
    bytes.insert(bytes.end(), body, body + std::strlen(body));
    Save(root + "/csv_import", "layout" + std::to_string(n++), bytes);
  }
  return 0;
}
