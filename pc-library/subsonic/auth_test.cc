/*
 * Runs checkCredentials() over the accepted and refused forms of credentials, given in the query,
 * the header or a form body. A table pairs each request with the expected error code, and two
 * further tests cover body parameters and the wording for malformed input. Expected tokens are
 * built with the same md5Hex() that the checked code calls, so these tests cover how passcode and
 * salt are joined, not the digest itself.
 */
#include "pc-library/subsonic/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "pc-library/subsonic/md5.h"

namespace lyravale::subsonic {
namespace {

constexpr std::string_view kPass = "s3cr\xC3\xA9t";  // "s3crét": the hex of enc: is of UTF-8 bytes

std::string token(std::string_view salt) { return md5Hex(std::string(kPass) + std::string(salt)); }

std::string upper(std::string s) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF, which a plain char above 0x7F may be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CheckCredentialsTest, EveryFormAndEveryFailure) {
  // Rows below vary this token. Dropping its first digit leaves 31, which fails on length; adding
  // "z" brings it back to 32, so that row reaches the digit check instead.
  const std::string t1 = token("c19b2d");
  const struct {
    std::string name;
    std::string query;
    std::string header;
    // Acceptance needs a negative marker because 0 is itself an error code, kGenericError.
    int code;  // -1: accepted
  } cases[] = {
      {"plain p", "u=x&p=s3cr%C3%A9t", "", -1},
      {"enc: lower case", "u=x&p=enc:73336372c3a974", "", -1},
      {"enc: upper case", "u=x&p=enc:73336372C3A974", "", -1},
      {"token", "u=x&t=" + t1 + "&s=c19b2d", "", -1},
      {"token in capitals", "u=x&t=" + upper(t1) + "&s=c19b2d", "", -1},
      {"salt with odd characters", "u=x&t=" + token("a b&\xC3\xA9") + "&s=a+b%26%C3%A9", "", -1},
      {"apiKey", "apiKey=s3cr%C3%A9t", "", -1},
      {"header", "", "s3cr\xC3\xA9t", -1},
      {"token parameter", "token=s3cr%C3%A9t", "", -1},
      {"t alone is a plain passcode", "t=s3cr%C3%A9t", "", -1},
      {"a wrong header does not hide a right p", "p=s3cr%C3%A9t", "nope", -1},
      {"nothing", "u=x&v=1.16.1&c=app", "", kMissingParameter},
      {"salt alone", "u=x&s=abc", "", kMissingParameter},
      {"empty p", "u=x&p=", "", kMissingParameter},
      {"wrong p", "u=x&p=secret", "", kWrongCredentials},
      {"enc: of another passcode", "u=x&p=enc:736563726574", "", kWrongCredentials},
      {"enc: with an odd number of digits", "u=x&p=enc:73336", "", kWrongCredentials},
      {"enc: with a letter that is not hex", "u=x&p=enc:7g", "", kWrongCredentials},
      {"enc: with nothing after it", "u=x&p=enc:", "", kWrongCredentials},
      {"token for another salt", "u=x&t=" + t1 + "&s=c19b2e", "", kWrongCredentials},
      {"token one digit short", "u=x&t=" + t1.substr(1) + "&s=c19b2d", "", kWrongCredentials},
      {"token with a non-hex digit", "u=x&t=" + t1.substr(1) + "z&s=c19b2d", "", kWrongCredentials},
      {"wrong apiKey", "apiKey=nope", "", kWrongCredentials},
      {"apiKey with u", "apiKey=s3cr%C3%A9t&u=x", "", kConflictingCredentials},
      {"apiKey with p", "apiKey=s3cr%C3%A9t&p=s3cr%C3%A9t", "", kConflictingCredentials},
      {"apiKey with t", "apiKey=s3cr%C3%A9t&t=" + t1 + "&s=c19b2d", "", kConflictingCredentials},
      {"p given twice differently", "p=s3cr%C3%A9t&p=other", "", kGenericError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const web::Params q = web::parseQuery(c.query);
    const Failure f = checkCredentials(Args(q, nullptr), c.header, kPass);
    if (c.code < 0) {
      // The message is streamed only when the expectation fails, that is when f holds an error, so
      // f is not dereferenced while empty.
      EXPECT_FALSE(f) << f->Message;
    } else {
      // ASSERT and not EXPECT: it leaves the test before the next line would read an empty f.
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code, c.code) << f->Message;
    }
  }
}

TEST(CheckCredentialsTest, CredentialsInAFormBodyCount) {
  // The query carries no credentials, so acceptance can only come from the body's p. Its seven
  // hexadecimal pairs match the seven UTF-8 bytes of kPass, whose é takes two.
  const web::Params query = web::parseQuery("f=json");
  const web::Params body = web::parseQuery("u=x&p=enc:73336372c3a974&v=1.16.1");
  EXPECT_FALSE(checkCredentials(Args(query, &body), "", kPass));
}

TEST(CheckCredentialsTest, MalformedFormsSayWhat) {
  // "abc" is three digits, so decoding stops at the odd length.
  const web::Params enc = web::parseQuery("p=enc:abc");
  const Failure f = checkCredentials(Args(enc, nullptr), "", kPass);
  ASSERT_TRUE(f);
  EXPECT_NE(f->Message.find("enc:"), std::string::npos);
  // The salt is what makes this a malformed token: without s, t=abc would be compared as a plain
  // passcode and give the general message.
  const web::Params tok = web::parseQuery("t=abc&s=x");
  const Failure g = checkCredentials(Args(tok, nullptr), "", kPass);
  ASSERT_TRUE(g);
  EXPECT_NE(g->Message.find("32 hexadecimal digits"), std::string::npos);
}

}  // namespace
}  // namespace lyravale::subsonic
