// Reading CSV files that other password managers and browsers export: a
// header line names the columns, either in one of the published layouts
// (KnownLayouts), by common column names, or through a mapping the user
// gives. Every row is checked before anything is added; a fault names its
// line. The parser wipes the buffers passwords passed through.
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VaultSecret.h"

namespace passvlt {

// "line N: ..." (N counts the file's lines from 1).
struct EImportError : std::runtime_error {
  EImportError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), Line(line) {}
  int Line;
};

// The vault's fields a column may feed.
// Totp: a one-time code's base32 secret or otpauth:// key URI.
enum class TImportField { Service, UserName, Password, Url, Notes, Category, Totp };

// Column indexes per field (-1: none).
struct TColumnMapping {
  int Service = -1, UserName = -1, Password = -1, Url = -1, Notes = -1, Category = -1;
  int Totp = -1;
};

// A published export layout, known by the start of its header line.
struct TImportLayout {
  std::string Header;  // the header's first columns, as written
  std::vector<std::pair<TImportField, std::string>> Columns;  // field <- column name
};
const std::vector<TImportLayout>& KnownLayouts();
// The known layout a header line starts with (names compared without
// letter case and blanks), nullptr for none.
const TImportLayout* RecogniseLayout(const std::vector<std::string>& header);

struct TImportRecord {
  TImportRecord() = default;
  TImportRecord(const TImportRecord&) = default;
  TImportRecord(TImportRecord&&) noexcept = default;
  TImportRecord& operator=(const TImportRecord&) = default;
  TImportRecord& operator=(TImportRecord&&) noexcept = default;
  // The Description may hold a one-time code's key URI.
  ~TImportRecord() { WipeString(Description); }
  int Line = 0;
  std::string Service, UserName, Description, Category;
  TSecret Password;
  bool Duplicate = false;  // set by the ledger against the store
};

struct TImportPlan {
  std::vector<TImportRecord> Records;
  std::string Layout;  // the known layout's header, "" when read by column names
  int ToAdd() const;
  int Duplicates() const { return static_cast<int>(Records.size()) - ToAdd(); }
};

// One CSV record: its fields and the line it starts on. RFC 4180 quoting;
// CRLF or LF; a leading byte-order mark is skipped.
struct TCsvRow {
  int Line = 0;
  std::vector<std::string> Fields;
};
std::vector<TCsvRow> ParseCsv(std::string_view text);

// The mapping the header's names give (a known layout's own, else by
// common names; letter case and blanks ignored); `overrides` ("service" -> column name, ...) wins over the known names.
TColumnMapping MapColumns(const std::vector<std::string>& header,
                          const std::map<std::string, std::string>& overrides = {});
// "service=Title,user=Login" -> {{"service","Title"},{"user","Login"}}; names:
// service, user, password, url, notes, category, totp.
std::map<std::string, std::string> ParseMappingText(const std::string& text);

// The whole text as records to add, checked against the LC field sizes.
// URLs, notes and the one-time code's key URI (a bare secret becomes one,
// labelled with the service) go to the Description, one per line.
TImportPlan PlanImport(std::string_view text, const std::map<std::string, std::string>& overrides = {});
// The same for a file (read whole; the bytes are wiped after parsing).
TImportPlan PlanImportFile(const std::string& path, const std::map<std::string, std::string>& overrides = {});

}  // namespace passvlt
