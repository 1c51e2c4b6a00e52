// One-time codes: base32, the key URI, the published code vectors, the
// ledger's code and copy, and the masking of key URIs in lists.
#include <gtest/gtest.h>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultReports.h"
#include "VaultRowModel.h"
#include "VaultTotp.h"
#include "orb/ORBVariant.h"

using namespace passvlt;

namespace {

// The RFC 6238 seeds (ASCII digits repeated to the hash's length), in base32.
constexpr const char* kSeed20 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// kSeed32 and kSeed64 carry the longer seeds for SHA-256 and SHA-512; their trailing '=' pads each
// to a multiple of 8 characters (56 and 104).
constexpr const char* kSeed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
constexpr const char* kSeed64 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA=";

TEST(OneTimeCode, Rfc6238AppendixBVectors) {
  struct Case {
    int64_t time;
    const char *sha1, *sha256, *sha512;
  };
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  // One URI per hash. Parameter order, the algorithm name's case and the label and issuer vary,
  // but each key asks for 8 digits.
  const TOtpKey sha1 = ParseOtpUri(std::string("otpauth://totp/Example:alice?secret=") + kSeed20 + "&digits=8");
  const TOtpKey sha256 =
      ParseOtpUri(std::string("otpauth://totp/x?algorithm=SHA256&digits=8&period=30&secret=") + kSeed32);
  const TOtpKey sha512 =
      ParseOtpUri(std::string("otpauth://totp/x?issuer=Example&algorithm=sha512&secret=") + kSeed64 + "&digits=8");
  // Each time is checked against all three hashes.
  for (const Case& c : cases) {
    EXPECT_EQ(TotpCode(sha1, c.time), c.sha1) << c.time;
    EXPECT_EQ(TotpCode(sha256, c.time), c.sha256) << c.time;
    EXPECT_EQ(TotpCode(sha512, c.time), c.sha512) << c.time;
  }
  // Six digits are the last six of the eight; the countdown ends at the step's edge.
  const TOtpKey six = ParseOtpUri(std::string("otpauth://totp/x?secret=") + kSeed20);
  // Worked example: the 8-digit code 94287082 at time 59, cut to its last six digits, is 287082.
  EXPECT_EQ(TotpCode(six, 59), "287082");
  // With the default 30-second period, 59 is in step 1 (30–59) and has 30 − 29 = 1 second left; 60
  // starts step 2 with the full 30.
  EXPECT_EQ(TotpSecondsLeft(six, 59), 1);
  EXPECT_EQ(TotpSecondsLeft(six, 60), 30);
  // 60 and 89 share a step; 90 begins the next.
  EXPECT_EQ(TotpCode(six, 60), TotpCode(six, 89));
  EXPECT_NE(TotpCode(six, 89), TotpCode(six, 90));
  // RFC 4226 appendix D: the counter-based code under the same truncation.
  EXPECT_EQ(HotpCode(six, 0), "755224");
  // HotpCode takes a counter instead of a time.
  EXPECT_EQ(HotpCode(six, 9), "520489");
}

TEST(OneTimeCode, Base32EdgeCases) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
    const char* message;
  };
  // Unpadded text may leave 2, 4, 5 or 7 characters over a multiple of 8, so lengths 1, 3 and 6
  // are impossible. "MZXW6YR" is 7 characters (35 bits): 4 whole bytes, with the 3 bits left over
  // dropped.
  const Case cases[] = {
      {"MY======", "f", nullptr},
      {"MZXQ====", "fo", nullptr},
      {"MZXW6===", "foo", nullptr},
      {"MZXW6YQ=", "foob", nullptr},
      {"MZXW6YTB", "fooba", nullptr},
      {"MZXW6YTBOI======", "foobar", nullptr},
      {"MZXW6YTBOI", "foobar", nullptr},               // padding is optional
      {"mzxw6ytboi", "foobar", nullptr},               // lower case
      {"MZXW 6YTB\tOI", "foobar", nullptr},            // blanks between groups
      {"MZXW6YR", "foob", nullptr},                    // trailing bits dropped, not refused
      {"", nullptr, "the secret is empty"},
      {"   ", nullptr, "the secret is empty"},
      {"========", nullptr, "the secret is empty"},
      {"MZXW6YTB1", nullptr, "it holds the character '1'"},   // 0, 1, 8, 9 are not base32
      {"MZXW-6YTB", nullptr, "it holds the character '-'"},
      {"MZXW6YTB\n", nullptr, "it holds the character '\n'"},
      {"MZ=XW6YQ", nullptr, "text after its '=' padding"},
      {"M", nullptr, "impossible length"},
      {"MZX", nullptr, "impossible length"},
      {"MZXW6Y", nullptr, "impossible length"},
      {"MZXW6=", nullptr, "padding is incomplete"},
      {"MY=====", nullptr, "padding is incomplete"},
  };
  for (const Case& c : cases) {
    if (c.bytes) {
      // View() gives the decoded bytes as text so they compare with the expected string.
      EXPECT_EQ(DecodeBase32(c.text).View(), c.bytes) << c.text;
    } else {
      try {
        DecodeBase32(c.text);
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const EOtpError& e) {
        // Only a fragment of the message is required, so the wording around it may differ.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
      }
    }
  }
}

TEST(OneTimeCode, MalformedKeyUrisAreRefusedWithTheirReason) {
  // Each URI is paired with a fragment of the error it must raise.
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.org/?secret=MZXW6YTB", "needs an otpauth:// key URI"},
      {"otpauth://hotp/x?secret=MZXW6YTB&counter=1", "only time-based"},
      {"otpauth://totp/x", "has no secret"},
      {"otpauth://totp/x?digits=6", "has no secret"},
      {"otpauth://totp/x?secret=", "secret is empty"},
      {"otpauth://totp/x?secret=MZXW6YT1", "not base32"},
      {"otpauth://totp/x?secret=MZXW6YTB&algorithm=MD5", "unknown algorithm \"MD5\""},
      {"otpauth://totp/x?secret=MZXW6YTB&digits=5", "digits must be 6, 7 or 8"},
      {"otpauth://totp/x?secret=MZXW6YTB&digits=9", "digits must be 6, 7 or 8"},
      {"otpauth://totp/x?secret=MZXW6YTB&digits=six", "digits must be 6, 7 or 8"},
      {"otpauth://totp/x?secret=MZXW6YTB&period=0", "period must be"},
      {"otpauth://totp/x?secret=MZXW6YTB&period=-30", "period must be"},
      {"otpauth://totp/x?secret=MZXW6YTB&period=99999999", "period must be"},
      {"otpauth://totp/x?secret=MZ%4", "broken %-escape"},
  };
  for (const auto& [uri, message] : cases) {
    try {
      ParseOtpUri(uri);
      ADD_FAILURE() << "accepted: " << uri;
    } catch (const EOtpError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << uri << ": " << e.what();
    }
  }
  // Escapes, case and the issuer parameter do not change the key.
  const TOtpKey a = ParseOtpUri("OTPAUTH://TOTP/Shop%3Aann?secret=MZXW6YTB&issuer=Shop%20Inc");
  // Scheme and type match regardless of case, the label and issuer are ignored, and the %20 and
  // blank in the secret are dropped. Both keys therefore hold the same bytes and give the same
  // code.
  const TOtpKey b = ParseOtpUri("otpauth://totp/?secret=mzxw%206ytb");
  EXPECT_EQ(TotpCode(a, 1700000000), TotpCode(b, 1700000000));
  // A time before the epoch is refused.
  EXPECT_THROW(TotpCode(a, -1), EOtpError);
}

TEST(OneTimeCode, FoundAndMaskedOnlyOnTheirLines) {
  const std::string text = "PIN 1234\r\notpauth://totp/Shop:ann?secret=MZXW6YTB\r\nrecovery at the desk\n2FA: OTPAUTH://totp/x?secret=MY";
  // Every line holding a key URI, in either case and even after other text, becomes exactly eight
  // asterisks. Each line keeps its own ending: CRLF where it had one, LF otherwise.
  EXPECT_EQ(MaskOtpLines(text), "PIN 1234\r\n********\r\nrecovery at the desk\n********");
  // FindOtpUri returns only the URI, not the rest of its line.
  EXPECT_EQ(*FindOtpUri(text), "otpauth://totp/Shop:ann?secret=MZXW6YTB");
  EXPECT_EQ(MaskOtpLines("no key here"), "no key here");
  // An edit of the masked text keeps each key where its mask still stands.
  const std::string two = "a\notpauth://totp/1?secret=MY\nb\notpauth://totp/2?secret=MZXQ";
  // Masks are matched to keys in order, so the first mask takes the first key and the second the
  // second, while edited lines keep their edits.
  EXPECT_EQ(UnmaskOtpLines("a\n********\nb changed\n********\nc", two),
            "a\notpauth://totp/1?secret=MY\nb changed\notpauth://totp/2?secret=MZXQ\nc");
  // The one mask left takes the first key, and the second key is dropped.
  EXPECT_EQ(UnmaskOtpLines("a\nb\n********", two), "a\nb\notpauth://totp/1?secret=MY");  // one key deleted
  // With no key in the original, typed asterisks stay as they are.
  EXPECT_EQ(UnmaskOtpLines("********\r\n********", "x"), "********\r\n********");  // typed, no key behind
  EXPECT_FALSE(FindOtpUri("no key here"));
  // A bare secret has its blanks stripped and is upper-cased, and the label is percent-escaped
  // (space → %20, & → %26).
  EXPECT_EQ(OtpUriFromSecret(" mzxw 6ytb ", "Shop & Co"), "otpauth://totp/Shop%20%26%20Co?secret=MZXW6YTB");
  // A full key URI comes back as given, and the label argument is not used.
  EXPECT_EQ(OtpUriFromSecret("otpauth://totp/a?secret=MY", "ignored"), "otpauth://totp/a?secret=MY");
  EXPECT_THROW(OtpUriFromSecret("not a secret!", "x"), EOtpError);
}

class OneTimeLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    // A one-password vault, started and ready, for each test.
    ui.newVault = TVaultUI::TNewVault{"program", "program", "Q", "A", 30};
    ASSERT_TRUE(std::make_unique<TKeyLedger>(ui, platform, dir.file("v"))->CreateVault());
    ui.passwords = {"program"};
    v = std::make_unique<TKeyLedger>(ui, platform, dir.file("v"));
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
  }
  // Every record gets the same password, so only its description decides whether it has a one-time
  // code.
  void Add(const std::string& service, const std::string& description) {
    v->PWT.Append();
    v->PWT.FieldByName("Service").SetAsString(service);
    v->PWT.FieldByName("Password").SetAsString("pw");
    v->PWT.FieldByName("Description").SetAsString(description);
    v->PWT.Post();
  }
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedger> v;
};

TEST_F(OneTimeLedger, CodeFollowsThePlatformClockAndItsCopyIsClearedLikeAPassword) {
  // Bank's key sits on the second line of its description, so the URI is found past other text.
  Add("Bank", "branch 12\n" + std::string("otpauth://totp/Bank?digits=8&secret=") + kSeed20);
  Add("Forum", "otpauth://totp/Forum?secret=MZXW6YTB&digits=12");
  Add("Plain", "no code");
  // The Next calls below expect the order Bank, Forum, Plain.
  v->SortMenuClick(0);
  v->PWT.First();  // Bank
  // The fake clock starts at 1111111109 s.
  auto code = v->CurrentOneTimeCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Code, "07081804");
  // 1111111109 leaves remainder 29 in its 30-second step, so one second is left.
  EXPECT_EQ(code->SecondsLeft, 1);  // 1111111109 is the last second of its step
  // Two seconds on, 1111111111 lies in the next step and gives the vector's next code.
  platform.nowMs += 2000;  // 1111111111
  EXPECT_EQ(v->CurrentOneTimeCode()->Code, "14050471");
  EXPECT_TRUE(v->CopyOneTimeCode());
  EXPECT_EQ(ui.clipboard, "14050471");
  // The copy is flagged secret, like a password copy.
  EXPECT_TRUE(ui.clipboardSecret);
  // Advancing the clock by ClipboardSeconds lets the next Tick clear it.
  platform.nowMs += v->ClipboardSeconds * 1000;
  EXPECT_TRUE(v->Clipboard.Tick());
  EXPECT_EQ(ui.clipboard, "");

  v->PWT.Next();  // Forum: a malformed key gives its reason, never a code
  code = v->CurrentOneTimeCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Code, "");
  // Twelve digits fail key parsing, so the reason goes into Error and the code stays empty.
  EXPECT_NE(code->Error.find("digits must be 6, 7 or 8"), std::string::npos);
  // Copying is refused and shows the same reason.
  EXPECT_FALSE(v->CopyOneTimeCode());
  EXPECT_NE(ui.messages.back().find("digits must be"), std::string::npos);
  v->PWT.Next();  // Plain
  // A description with no key URI gives no result rather than an error.
  EXPECT_FALSE(v->CurrentOneTimeCode());
}

TEST_F(OneTimeLedger, ListAndReportsMaskTheKeyLineUntilPasswordsAreShown) {
  Add("Bank", "branch 12\notpauth://totp/Bank?secret=MZXW6YTB\nask for Ann");
  v->SortMenuClick(0);
  TVaultRowModel rows(*v);
  // Before passwords are shown, only the key line is replaced; the lines around it stay readable.
  EXPECT_EQ(rows.CellText(0, TVaultRowModel::kDescriptionColumn), "branch 12\n********\nask for Ann");
  EXPECT_TRUE(rows.CellMasked(0, TVaultRowModel::kDescriptionColumn));
  const TReportTable detail = CollectReport(*v, TReportKind::DetailtListReport);
  ASSERT_EQ(detail.Rows.size(), 1u);
  // The detail report masks the secret too, so its CSV never holds it.
  EXPECT_EQ(ReportCsv(detail).find("MZXW6YTB"), std::string::npos);
  EXPECT_NE(ReportCsv(detail).find("branch 12\n********\nask for Ann"), std::string::npos);
  // Showing passwords first asks for the program password.
  ui.passwords = {"program"};
  v->TogglePasswordClick();
  ASSERT_TRUE(v->PasswordsShown);
  EXPECT_EQ(rows.CellText(0, TVaultRowModel::kDescriptionColumn), "branch 12\notpauth://totp/Bank?secret=MZXW6YTB\nask for Ann");
  EXPECT_FALSE(rows.CellMasked(0, TVaultRowModel::kDescriptionColumn));
  // Once passwords are shown, the report includes the key line.
  EXPECT_NE(ReportCsv(CollectReport(*v, TReportKind::DetailtListReport)).find("MZXW6YTB"), std::string::npos);
}

}  // namespace
