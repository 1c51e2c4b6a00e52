// Reading CSV files that other password managers and browsers export: a
// header line names the columns, either in one of the common layouts
// ("name,url,username,password", "Title,Username,Password,URL,Notes,Group",
// ...) or through a mapping the user gives. Every row is checked before
// anything is added; a fault names its line.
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
enum class TImportField { Service, UserName, Password, Url, Notes, Category };

// Column indexes per field (-1: none).
struct TColumnMapping {
  int Service = -1, UserName = -1, Password = -1, Url = -1, Notes = -1, Category = -1;
};

struct TImportRecord {
  int Line = 0;
  std::string Service, UserName, Description, Category;
  TSecret Password;
  bool Duplicate = false;  // set by the ledger against the store
};

struct TImportPlan {
  std::vector<TImportRecord> Records;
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

// The mapping the header's names give (letter case and blanks ignored);
// `overrides` ("service" -> column name, ...) wins over the known names.
TColumnMapping MapColumns(const std::vector<std::string>& header,
                          const std::map<std::string, std::string>& overrides = {});
// "service=Title,user=Login" -> {{"service","Title"},{"user","Login"}}; names:
// service, user, password, url, notes, category.
std::map<std::string, std::string> ParseMappingText(const std::string& text);

// The whole text as records to add, checked against the LC field sizes.
TImportPlan PlanImport(std::string_view text, const std::map<std::string, std::string>& overrides = {});
// The same for a file (read whole; the bytes are wiped after parsing).
TImportPlan PlanImportFile(const std::string& path, const std::map<std::string, std::string>& overrides = {});

}  // namespace passvlt
