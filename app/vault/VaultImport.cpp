// CSV parsing and the checks of an import plan.
#include "VaultImport.h"

#include "VaultSecretBuffer.h"
#include "VaultTotp.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace passvlt {

namespace {

// Field sizes of the LC table.
constexpr size_t kServiceSize = 105, kUserSize = 105, kPasswordFieldSize = 45, kCategorySize = 20;

// Whitespace, '_' and '-' are dropped and letters lowercased, so "Login URI", "login_uri" and
// "LoginURI" all give "loginuri".
std::string Key(const std::string& name) {
  std::string out;
  for (char c : name)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Known column names (as keys) per field, most specific first.
const std::vector<std::pair<TImportField, std::vector<std::string>>>& KnownNames() {
  // Order matters to MapColumns: for each field the first listed name present in the header is
  // used, and only when a layout left that field unset.
  static const std::vector<std::pair<TImportField, std::vector<std::string>>> names = {
      {TImportField::Service, {"service", "title", "name", "account", "site"}},
      {TImportField::UserName, {"username", "loginusername", "user", "login", "email", "emailaddress"}},
      {TImportField::Password, {"password", "loginpassword", "pass"}},
      {TImportField::Url, {"url", "loginuri", "uri", "website", "webaddress"}},
      {TImportField::Notes, {"notes", "note", "comments", "comment", "description", "extra"}},
      {TImportField::Category, {"category", "group", "folder", "cat", "groupname", "grouping", "tags"}},
      {TImportField::Totp, {"totp", "logintotp", "onetimepassword", "otp", "otpauth"}},
  };
  return names;
}

// A reference is returned so callers assign the column index straight into the mapping. Category
// takes the default branch as the one enumerator not listed.
int& Slot(TColumnMapping& m, TImportField f) {
  switch (f) {
    case TImportField::Service: return m.Service;
    case TImportField::UserName: return m.UserName;
    case TImportField::Password: return m.Password;
    case TImportField::Url: return m.Url;
    case TImportField::Notes: return m.Notes;
    case TImportField::Totp: return m.Totp;
    default: return m.Category;
  }
}

const std::map<std::string, TImportField>& MappingNames() {
  // These keys are the only FIELD names ParseMappingText accepts, and MapColumns turns them back
  // into slots.
  static const std::map<std::string, TImportField> names = {
      {"service", TImportField::Service}, {"user", TImportField::UserName}, {"password", TImportField::Password},
      {"url", TImportField::Url},         {"notes", TImportField::Notes},   {"category", TImportField::Category},
      {"totp", TImportField::Totp}};
  return names;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  // Only spaces and tabs are trimmed, and a field of nothing but those becomes "".
  return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

const std::vector<TImportLayout>& KnownLayouts() {
  using F = TImportField;
  static const std::vector<TImportLayout> layouts = {
      {"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp",
       {{F::Category, "folder"}, {F::Service, "name"}, {F::Notes, "notes"}, {F::Url, "login_uri"},
        {F::UserName, "login_username"}, {F::Password, "login_password"}, {F::Totp, "login_totp"}}},
      {"\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"",
       {{F::Category, "Group"}, {F::Service, "Title"}, {F::UserName, "Username"}, {F::Password, "Password"},
        {F::Url, "URL"}, {F::Notes, "Notes"}, {F::Totp, "TOTP"}}},
      {"url,username,password,totp,extra,name,grouping,fav",
       {{F::Url, "url"}, {F::UserName, "username"}, {F::Password, "password"}, {F::Totp, "totp"},
        {F::Notes, "extra"}, {F::Service, "name"}, {F::Category, "grouping"}}},
      {"Title,Website,Username,Password,One-time password,Favorite status,Archived status,Tags,Notes",
       {{F::Service, "Title"}, {F::Url, "Website"}, {F::UserName, "Username"}, {F::Password, "Password"},
        {F::Totp, "One-time password"}, {F::Category, "Tags"}, {F::Notes, "Notes"}}},
      {"name,url,username,password,note",
       {{F::Service, "name"}, {F::Url, "url"}, {F::UserName, "username"}, {F::Password, "password"},
        {F::Notes, "note"}}},
      {"name,url,username,password",
       {{F::Service, "name"}, {F::Url, "url"}, {F::UserName, "username"}, {F::Password, "password"}}},
      {"\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\","
       "\"timePasswordChanged\"",
       {{F::Url, "url"}, {F::UserName, "username"}, {F::Password, "password"}}},
  };
  return layouts;
}

const TImportLayout* RecogniseLayout(const std::vector<std::string>& header) {
  for (const TImportLayout& layout : KnownLayouts()) {
    // Each layout's header goes through the same CSV parser, so the quoted layouts compare by
    // their unquoted names.
    std::vector<TCsvRow> names = ParseCsv(layout.Header);
    const std::vector<std::string>& want = names.at(0).Fields;
    // A header may have more columns than the layout lists. Only its leading columns must match,
    // in order.
    if (header.size() < want.size()) continue;
    // The first match in KnownLayouts order wins. "name,url,username,password,note" precedes
    // "name,url,username,password", so a header with a note column gets the longer layout.
    if (std::equal(want.begin(), want.end(), header.begin(), [](const std::string& a, const std::string& b) { return Key(a) == Key(b); }))
      return &layout;
  }
  return nullptr;
}

int TImportPlan::ToAdd() const {
  return static_cast<int>(std::count_if(Records.begin(), Records.end(), [](const auto& r) { return !r.Duplicate; }));
}

std::vector<TCsvRow> ParseCsv(std::string_view text) {
  // The UTF-8 byte-order mark is skipped before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<TCsvRow> rows;
  std::string field;
  // A refused file leaves nothing behind either.
  struct TWipe {
    std::vector<TCsvRow>& rows;
    std::string& field;
    bool keep = false;
    // This also runs when an error is thrown. keep becomes true only after the whole text is
    // parsed, so a failed parse wipes every row read so far.
    ~TWipe() {
      WipeString(field);
      if (!keep)
        for (TCsvRow& r : rows) WipeStrings(r.Fields);
    }
  } wipe{rows, field};
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    TCsvRow row;
    row.Line = line;
    // This wipes the row's fields when a parse error escapes, and wipes what is left in the row
    // after it has been moved into rows.
    struct TWipeRow {
      TCsvRow& row;
      ~TWipeRow() { WipeStrings(row.Fields); }
    } wipeRow{row};
    for (;;) {
      // One field.
      if (i < text.size() && text[i] == '"') {
        // A quoted field may span lines, so an unclosed one is reported at the line where its
        // quote opened.
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) throw EImportError(opened, "a quoted field is never closed");
          if (text[i] == '"') {
            // Inside quotes a doubled quote stands for one: "a""b" yields a"b.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              AppendWiping(field, '"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Newlines inside quotes still advance the count, so later rows report their true
          // starting line.
          if (text[i] == '\n') ++line;
          AppendWiping(field, text[i++]);
        }
        // Only a comma or a line end may follow a closing quote, so "ab"c is refused.
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
          throw EImportError(line, "text after a closing quote");
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          // A quote is allowed only at the start of a field, so ab"c is refused.
          if (text[i] == '"') throw EImportError(line, "a quote inside a field that does not start with one");
          AppendWiping(field, text[i++]);
        }
      }
      PushBackWiping(row.Fields, std::move(field));
      WipeString(field);
      // A comma continues the row. Otherwise CRLF, LF, a lone CR or the end of the text ends it,
      // and each of these counts one line.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      ++line;
      break;
    }
    // An empty line gives one empty field and is dropped, though it still counts as a line. A line
    // holding only "," gives two fields and is kept.
    const bool blank = row.Fields.size() == 1 && row.Fields[0].empty();
    // Moving a row moves its fields' storage, which stays in use.
    if (!blank) rows.push_back(std::move(row));
  }
  // Only a successful parse keeps the fields unwiped for the caller.
  wipe.keep = true;
  return rows;
}

std::map<std::string, std::string> ParseMappingText(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  // Using <= makes the text after the last comma a part of its own. An empty text, or a trailing
  // comma as in "service=Title,", leaves an empty part, which is refused.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t eq = part.find('=');
    if (eq == std::string::npos || !MappingNames().count(Trim(part.substr(0, eq))) || Trim(part.substr(eq + 1)).empty())
      throw std::invalid_argument("a column mapping is FIELD=COLUMN[,...] with FIELD one of service, user, "
                                  "password, url, notes, category, totp; not \"" + part + "\"");
    // A repeated FIELD keeps its last column: "user=A,user=B" gives B.
    out[Trim(part.substr(0, eq))] = Trim(part.substr(eq + 1));
    at = comma + 1;
  }
  return out;
}

TColumnMapping MapColumns(const std::vector<std::string>& header, const std::map<std::string, std::string>& overrides) {
  TColumnMapping m;
  std::vector<std::string> keys;
  for (const std::string& h : header) keys.push_back(Key(h));
  // The first header column with that key is returned, or -1, so duplicate header names map to the
  // leftmost one.
  const auto find = [&](const std::string& key) {
    const auto at = std::find(keys.begin(), keys.end(), key);
    return at == keys.end() ? -1 : static_cast<int>(at - keys.begin());
  };
  if (const TImportLayout* layout = RecogniseLayout(header))
    for (const auto& [field, column] : layout->Columns) Slot(m, field) = find(Key(column));
  // Columns a layout leaves out may still carry a common name.
  for (const auto& [field, names] : KnownNames())
    for (const std::string& n : names)
      if (int& slot = Slot(m, field); slot < 0) slot = find(n);
  for (const auto& [field, column] : overrides) {
    const int at = find(Key(column));
    // An override naming a column the header lacks is an error rather than being ignored.
    if (at < 0) throw EImportError(1, "the header has no column \"" + column + "\"");
    // at throws std::out_of_range for a field name outside MappingNames, which ParseMappingText
    // never produces.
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
      // The rows are wiped on every exit, including the EImportErrors thrown below.
      for (TCsvRow& r : rows) WipeStrings(r.Fields);
    }
  } wipe{rows};
  if (rows.empty()) throw EImportError(1, "the file is empty");
  const TColumnMapping m = MapColumns(rows[0].Fields, overrides);
  // A password column is required, plus either a service or a URL column to name the record.
  if (m.Password < 0 || (m.Service < 0 && m.Url < 0))
    throw EImportError(rows[0].Line,
                       "no header line naming the columns (it needs a password column and a name, title or URL "
                       "column, for example name,url,username,password)");
  const size_t columns = rows[0].Fields.size();
  TImportPlan plan;
  // Layout stays "" when the header was mapped only by names or overrides.
  if (const TImportLayout* layout = RecogniseLayout(rows[0].Fields)) plan.Layout = layout->Header;
  for (size_t r = 1; r < rows.size(); ++r) {
    const TCsvRow& row = rows[r];
    // Every data row must have exactly the header's field count, which also keeps the mapped
    // indexes in range for the at lambda.
    if (row.Fields.size() != columns)
      throw EImportError(row.Line, std::to_string(row.Fields.size()) + " fields where the header has " +
                                       std::to_string(columns));
    // An unmapped column (-1) reads as empty.
    const auto at = [&](int c) { return c < 0 ? std::string_view() : std::string_view(row.Fields[static_cast<size_t>(c)]); };
    TImportRecord rec;
    rec.Line = row.Line;
    rec.Service = Trim(std::string(at(m.Service)));
    const std::string url = Trim(std::string(at(m.Url)));
    // A record without a service name is named by its trimmed URL.
    if (rec.Service.empty()) rec.Service = url;
    // Unlike the other text fields, the user name and the password are kept untrimmed.
    rec.UserName = at(m.UserName);
    rec.Category = Trim(std::string(at(m.Category)));
    // Description: the URL, the notes and the key URI, a line each.
    const auto addLine = [&](std::string_view part) {
      if (part.empty()) return;
      if (!rec.Description.empty()) AppendWiping(rec.Description, '\n');
      AppendWiping(rec.Description, part);
    };
    // The URL goes into the Description even when it also became the service name.
    addLine(url);
    addLine(at(m.Notes));
    rec.Password = TSecret(at(m.Password));
    if (rec.Service.empty()) throw EImportError(row.Line, "the record has no name, title or URL");
    const auto check = [&](size_t size, size_t limit, const char* what) {
      if (size > limit)
        throw EImportError(row.Line, std::string("the ") + what + " is longer than " + std::to_string(limit) +
                                         " characters");
    };
    // Limits are checked after the URL fallback, so a URL longer than 105 characters used as the
    // name fails the service check.
    check(rec.Service.size(), kServiceSize, "service");
    check(rec.UserName.size(), kUserSize, "user name");
    check(rec.Password.size(), kPasswordFieldSize, "password");
    check(rec.Category.size(), kCategorySize, "category");
    // A TOTP column holding only blanks, or no mapped column at all, adds nothing.
    if (const std::string_view totp = at(m.Totp); totp.find_first_not_of(" \t") != std::string_view::npos) {
      std::string uri;
      // uri is wiped when this scope ends, whether OtpUriFromSecret succeeds or throws.
      TWipeOnExit wipeUri(uri);
      try {
        uri = OtpUriFromSecret(totp, rec.Service);
      } catch (const EOtpError& e) {
        WipeString(rec.Description);
        // The one-time code error is reported with the row's line.
        throw EImportError(row.Line, std::string("the one-time code: ") + e.what());
      }
      addLine(uri);
    }
    plan.Records.push_back(std::move(rec));
  }
  return plan;
}

TImportPlan PlanImportFile(const std::string& path, const std::map<std::string, std::string>& overrides) {
  // The file is opened at its end so that tellg gives its size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("Cannot read " + path + ".");
  // Read into one buffer of the file's size: a growing one would leave
  // copies of the passwords in the blocks it gave up.
  const std::streamoff size = in.tellg();
  // tellg returns -1 when the position cannot be read.
  if (size < 0) throw std::runtime_error("Cannot read " + path + ".");
  std::string text(static_cast<size_t>(size), '\0');
  TWipeOnExit wipe(text);
  in.seekg(0);
  // A short read counts as failure, so the buffer is never parsed half filled.
  if (!in.read(text.data(), size)) throw std::runtime_error("Cannot read " + path + ".");
  // The buffer is wiped when wipe leaves scope, after PlanImport has returned or thrown.
  return PlanImport(text, overrides);
}

}  // namespace passvlt
