// The published CSV export layouts, each recognised without a mapping, with
// its categories, notes and one-time codes.
#include <gtest/gtest.h>

#include "VaultImport.h"
#include "VaultTotp.h"

using namespace passvlt;

namespace {

TEST(ImportLayouts, EachPublishedHeaderImportsWithoutAMapping) {
  struct Case {
    std::string text;
    size_t layout;                      // index in KnownLayouts()
    std::vector<std::string> expected;  // service|user|password|category|description
  };
  // Case 1: the bare secret loses its space and becomes an otpauth URI named after the service,
  // added after the URL and notes. Case 2 keeps a full URI unchanged. Case 3 upper-cases a
  // lower-case secret. The last case has no name column and takes the URL as service.
  const Case cases[] = {
      {"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
       "Banking,1,login,Bank,\"PIN at home\nask for Ann\",,0,https://bank.example,ann,pw1,GEZD GNBV\n"
       ",,login,Forum,,,0,https://forum.example,bo,pw2,\n",
       0,
       {"Bank|ann|pw1|Banking|https://bank.example\nPIN at home\nask for Ann\notpauth://totp/Bank?secret=GEZDGNBV",
        "Forum|bo|pw2||https://forum.example"}},
      {"\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"\n"
       "\"Root/Mail\",\"Mail\",\"me\",\"pw\",\"https://mail.example\",\"\","
       "\"otpauth://totp/Mail:me?secret=MZXW6YTB&issuer=Mail&period=60\"\n",
       1,
       {"Mail|me|pw|Root/Mail|https://mail.example\notpauth://totp/Mail:me?secret=MZXW6YTB&issuer=Mail&period=60"}},
      {"url,username,password,totp,extra,name,grouping,fav\n"
       "https://shop.example,ann,pw,mzxw6ytb,card on file,Shop,Personal,0\n",
       2,
       {"Shop|ann|pw|Personal|https://shop.example\ncard on file\notpauth://totp/Shop?secret=MZXW6YTB"}},
      {"Title,Website,Username,Password,One-time password,Favorite status,Archived status,Tags,Notes\n"
       "Wiki,https://wiki.example,wu,pw,,false,false,Work,edits only\n",
       3,
       {"Wiki|wu|pw|Work|https://wiki.example\nedits only"}},
      {"name,url,username,password,note\nRouter,http://192.0.2.1,admin,pw,on the box\n",
       4,
       {"Router|admin|pw||http://192.0.2.1\non the box"}},
      {"name,url,username,password\nRouter,http://192.0.2.1,admin,pw\n", 5, {"Router|admin|pw||http://192.0.2.1"}},
      {"\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\",\"timeLastUsed\","
       "\"timePasswordChanged\"\n"
       "\"https://news.example\",\"reader\",\"pw\",,\"https://news.example\",\"{a1}\",\"1\",\"2\",\"3\"\n",
       6,
       {"https://news.example|reader|pw||https://news.example"}},
  };
  ASSERT_EQ(KnownLayouts().size(), std::size(cases));
  for (const Case& c : cases) {
    const TImportPlan plan = PlanImport(c.text);
    EXPECT_EQ(plan.Layout, KnownLayouts()[c.layout].Header) << c.text;
    std::vector<std::string> got;
    for (const TImportRecord& r : plan.Records)
      got.push_back(r.Service + "|" + r.UserName + "|" + r.Password.Str() + "|" + r.Category + "|" + r.Description);
    EXPECT_EQ(got, c.expected) << c.text;
    // Every imported key gives a code at once.
    for (const TImportRecord& r : plan.Records) {
      if (const auto uri = FindOtpUri(r.Description)) {
        // Each URI found must give a six-digit code at time 59.
        EXPECT_EQ(TotpCode(ParseOtpUri(*uri), 59).size(), 6u);
      }
    }
  }
  // Other headers still import by their column names, and are not taken for a layout.
  EXPECT_EQ(PlanImport("Title,Username,Password,URL,Notes,Group\nA,u,p,,,G\n").Layout, "");
}

TEST(ImportLayouts, BadOneTimeSecretsAndLongFieldsAreRefusedWithTheirLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"url,username,password,totp,extra,name,grouping,fav\nhttps://a.example,u,p,,,A,,0\n"
       "https://b.example,u,p,not-base32!,,B,,0\n",
       "line 3: the one-time code: the secret is not base32"},
      {"\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"\n"
       "\"\",\"Mail\",\"me\",\"pw\",\"\",\"\",\"otpauth://totp/Mail?secret=MZXW6YTB&digits=10\"\n",
       "line 2: the one-time code: digits must be 6, 7 or 8"},
      {"Title,Website,Username,Password,One-time password,Favorite status,Archived status,Tags,Notes\n"
       "Wiki,,wu,pw,,false,false,a tag list far longer than twenty,\n",
       "line 2: the category is longer than 20 characters"},
  };
  for (const auto& [text, message] : cases) {
    try {
      PlanImport(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EImportError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << e.what();
    }
  }
}

}  // namespace
