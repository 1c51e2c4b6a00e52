// CSV parsing and the checks of an import plan.
#include "VaultImport.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace passvlt {

namespace {

// Field sizes of the LC table.
constexpr size_t kServiceSize = 105, kUserSize = 105, kPasswordFieldSize = 45, kCategorySize = 20;

std::string Key(const std::string& name) {
  std::string out;
  for (char c : name)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Known column names (as keys) per field, most specific first.
const std::vector<std::pair<TImportField, std::vector<std::string>>>& KnownNames() {
  static const std::vector<std::pair<TImportField, std::vector<std::string>>> names = {
      {TImportField::Service, {"service", "title", "name", "account", "site"}},
      {TImportField::UserName, {"username", "loginusername", "user", "login", "email", "emailaddress"}},
      {TImportField::Password, {"password", "loginpassword", "pass"}},
      {TImportField::Url, {"url", "loginuri", "uri", "website", "webaddress"}},
      {TImportField::Notes, {"notes", "note", "comments", "comment", "description", "extra"}},
      {TImportField::Category, {"category", "group", "folder", "cat", "groupname"}},
  };
  return names;
}

int& Slot(TColumnMapping& m, TImportField f) {
  switch (f) {
    case TImportField::Service: return m.Service;
    case TImportField::UserName: return m.UserName;
    case TImportField::Password: return m.Password;
    case TImportField::Url: return m.Url;
    case TImportField::Notes: return m.Notes;
    default: return m.Category;
  }
}

const std::map<std::string, TImportField>& MappingNames() {
  static const std::map<std::string, TImportField> names = {
      {"service", TImportField::Service}, {"user", TImportField::UserName}, {"password", TImportField::Password},
      {"url", TImportField::Url},         {"notes", TImportField::Notes},   {"category", TImportField::Category}};
  return names;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

int TImportPlan::ToAdd() const {
  return static_cast<int>(std::count_if(Records.begin(), Records.end(), [](const auto& r) { return !r.Duplicate; }));
}

std::vector<TCsvRow> ParseCsv(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<TCsvRow> rows;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    TCsvRow row;
    row.Line = line;
    std::string field;
    for (;;) {
      // One field.
      if (i < text.size() && text[i] == '"') {
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) throw EImportError(opened, "a quoted field is never closed");
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
          throw EImportError(line, "text after a closing quote");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') throw EImportError(line, "a quote inside a field that does not start with one");
          field += text[i++];
        }
      }
      row.Fields.push_back(std::move(field));
      field.clear();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      ++line;
      break;
    }
    const bool blank = row.Fields.size() == 1 && row.Fields[0].empty();
    if (!blank) rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> ParseMappingText(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t eq = part.find('=');
    if (eq == std::string::npos || !MappingNames().count(Trim(part.substr(0, eq))) || Trim(part.substr(eq + 1)).empty())
      throw std::invalid_argument("a column mapping is FIELD=COLUMN[,...] with FIELD one of service, user, "
                                  "password, url, notes, category; not \"" + part + "\"");
    out[Trim(part.substr(0, eq))] = Trim(part.substr(eq + 1));
    at = comma + 1;
  }
  return out;
}

TColumnMapping MapColumns(const std::vector<std::string>& header, const std::map<std::string, std::string>& overrides) {
  TColumnMapping m;
  std::vector<std::string> keys;
  for (const std::string& h : header) keys.push_back(Key(h));
  const auto find = [&](const std::string& key) {
    const auto at = std::find(keys.begin(), keys.end(), key);
    return at == keys.end() ? -1 : static_cast<int>(at - keys.begin());
  };
  for (const auto& [field, names] : KnownNames())
    for (const std::string& n : names)
      if (int& slot = Slot(m, field); slot < 0) slot = find(n);
  for (const auto& [field, column] : overrides) {
    const int at = find(Key(column));
    if (at < 0) throw EImportError(1, "the header has no column \"" + column + "\"");
    Slot(m, MappingNames().at(field)) = at;
  }
  return m;
}

TImportPlan PlanImport(std::string_view text, const std::map<std::string, std::string>& overrides) {
  std::vector<TCsvRow> rows = ParseCsv(text);
  // Every field is wiped when the rows go, whatever happens below.
  struct TWipe {
    std::vector<TCsvRow>& rows;
    ~TWipe() {
      for (TCsvRow& r : rows)
        for (std::string& f : r.Fields) WipeString(f);
    }
  } wipe{rows};
  if (rows.empty()) throw EImportError(1, "the file is empty");
  const TColumnMapping m = MapColumns(rows[0].Fields, overrides);
  if (m.Password < 0 || (m.Service < 0 && m.Url < 0))
    throw EImportError(rows[0].Line,
                       "no header line naming the columns (it needs a password column and a name, title or URL "
                       "column, for example name,url,username,password)");
  const size_t columns = rows[0].Fields.size();
  TImportPlan plan;
  for (size_t r = 1; r < rows.size(); ++r) {
    const TCsvRow& row = rows[r];
    if (row.Fields.size() != columns)
      throw EImportError(row.Line, std::to_string(row.Fields.size()) + " fields where the header has " +
                                       std::to_string(columns));
    const auto at = [&](int c) { return c < 0 ? std::string() : row.Fields[static_cast<size_t>(c)]; };
    TImportRecord rec;
    rec.Line = row.Line;
    rec.Service = Trim(at(m.Service));
    const std::string url = Trim(at(m.Url));
    if (rec.Service.empty()) rec.Service = url;
    rec.UserName = at(m.UserName);
    rec.Category = Trim(at(m.Category));
    const std::string notes = at(m.Notes);
    rec.Description = url.empty() ? notes : notes.empty() ? url : url + "\n" + notes;
    rec.Password = TSecret(row.Fields[static_cast<size_t>(m.Password)]);
    if (rec.Service.empty()) throw EImportError(row.Line, "the record has no name, title or URL");
    const auto check = [&](size_t size, size_t limit, const char* what) {
      if (size > limit)
        throw EImportError(row.Line, std::string("the ") + what + " is longer than " + std::to_string(limit) +
                                         " characters");
    };
    check(rec.Service.size(), kServiceSize, "service");
    check(rec.UserName.size(), kUserSize, "user name");
    check(rec.Password.size(), kPasswordFieldSize, "password");
    check(rec.Category.size(), kCategorySize, "category");
    plan.Records.push_back(std::move(rec));
  }
  return plan;
}

TImportPlan PlanImportFile(const std::string& path, const std::map<std::string, std::string>& overrides) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path + ".");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct TWipe {
    std::string& text;
    ~TWipe() { WipeString(text); }
  } wipe{text};
  return PlanImport(text, overrides);
}

}  // namespace passvlt
