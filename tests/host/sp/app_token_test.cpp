#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/tls.hpp"
#include "fixture.hpp"
#include "host/src/sp/app_token.hpp"
#include "tests/testbed/testbed.hpp"

using drovix::host::graph_app_token;
using drovix::host::read_pem_block;
using peers::GraphPeer;
using namespace sp_test;

namespace {

class AppToken : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
};

std::string first_der(const std::string& pem) {
  auto sections = drovix::read_pem_sections(pem, false);
  return sections && !sections->empty() ? sections->front().der : std::string();
}

std::string with_crlf_and_spaces(const std::string& pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n') out += " \r\n";
    else out += c;
  }
  return out;
}

// A PKCS#8 block whose base64 no longer decodes.
std::string damaged(const std::string& pem) {
  std::string out = pem;
  out.insert(out.find('\n') + 10, "!");
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

TEST_F(AppToken, PeerAcceptsTheSignedAssertion) {
  auto token = graph_app_token();
  ASSERT_TRUE(token.ok()) << token.message();
  ASSERT_EQ(peer().issued_tokens(), std::vector<std::string>{*token});

  auto seen = peer().requests(GraphPeer::Route::Token);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string("/") + kTenant + "/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  std::vector<std::string> names;
  for (const auto& pair : split(seen[0].body, '&')) names.push_back(pair.substr(0, pair.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "scope", "grant_type", "client_assertion",
                                             "client_assertion_type"}));
  EXPECT_NE(seen[0].body.find("&scope=https%3A%2F%2F127.0.0.1%3A" + std::to_string(peer().port()) + "%2F.default&"),
            std::string::npos);
  EXPECT_NE(seen[0].body.find(
                "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"),
            std::string::npos);

  // Both JSON texts are compact with their keys in a fixed order; an RSA-2048
  // signature is 256 bytes.
  auto a = peer().assertions().at(0);
  std::string x5t = drovix::base64url_encode_nopad(drovix::sha1(first_der(home().pki.cert_pem)));
  EXPECT_EQ(x5t.size(), 27u);
  EXPECT_EQ(a.header_json, R"({"alg":"RS256","typ":"JWT","x5t":")" + x5t + "\"}");
  std::string jti = a.claims["jti"];
  int64_t nbf = a.claims["nbf"];
  std::string url = "https://" + home().peer_host + "/" + kTenant + "/oauth2/v2.0/token";
  EXPECT_EQ(a.claims_json, R"({"aud":")" + url + R"(","iss":")" + kClient + R"(","sub":")" + kClient +
                               R"(","jti":")" + jti + R"(","nbf":)" + std::to_string(nbf) + R"(,"exp":)" +
                               std::to_string(nbf + 600) + "}");
  std::string assertion = seen[0].body.substr(seen[0].body.find("client_assertion=") + 17);
  assertion = assertion.substr(0, assertion.find('&'));
  EXPECT_EQ(split(assertion, '.').at(2).size(), 342u);

  // A second call in the same second signs a new jti (the peer refuses a
  // repeated one).
  auto again = graph_app_token();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_NE(peer().assertions().at(1).claims["jti"], jti);
}

TEST_F(AppToken, KeyAndCertificateFiles) {
  const auto& pki = home().pki;
  const std::string pkcs1 = testbed::rsa_key_as_pkcs1(pki.key_pem);
  const std::string other_pkcs1 = testbed::rsa_key_as_pkcs1(pki.other_key_pem);
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string error;  // "" for a token
  } cases[] = {
      {"PKCS#8 key", pki.cert_pem, pki.key_pem, ""},
      {"PKCS#1 key", pki.cert_pem, pkcs1, ""},
      {"PKCS#8 is used even after an RSA block", pki.cert_pem, other_pkcs1 + pki.key_pem, ""},
      {"undecodable PKCS#8 falls back to the RSA block", pki.cert_pem, damaged(pki.key_pem) + pkcs1, ""},
      {"CR LF and stray spaces", with_crlf_and_spaces(pki.cert_pem), with_crlf_and_spaces(pki.key_pem), ""},
      {"a chain signs with its first certificate", pki.cert_pem + pki.ca_pem, pki.key_pem, ""},
      {"no certificate block", "not a certificate\n", pki.key_pem, "certificate: no PEM block"},
      {"damaged certificate", testbed::damaged_pem_section(), pki.key_pem, "certificate: no PEM block"},
      {"EC key in SEC1 form", pki.cert_pem, pki.ec_key_pem, "key: no PEM block"},
      {"encrypted key", pki.cert_pem,
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjAp\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "key: no PEM block"},
      {"undecodable PKCS#8 alone", pki.cert_pem, damaged(pki.key_pem), "key: no PEM block"},
      {"EC key in PKCS#8 form", pki.cert_pem, pki.ca_key_pem, "key: not an RSA key"},
      {"key of another certificate", pki.cert_pem, pki.other_key_pem,
       "token refused: AADSTS700027: Client assertion failed signature validation."},
      {"chain with the CA first", pki.ca_pem + pki.cert_pem, pki.key_pem,
       "token refused: AADSTS700027: The certificate with identifier used to sign the client assertion is not "
       "registered on application."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::write_text(home().cert_path, c.cert);
    testbed::write_text(home().key_path, c.key);
    auto token = graph_app_token();
    if (c.error.empty()) {
      EXPECT_TRUE(token.ok()) << token.message();
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.message(), c.error);
    }
  }

  // A PKCS#8 block that decodes but holds no key is the library's refusal.
  testbed::write_text(home().cert_path, pki.cert_pem);
  testbed::write_text(home().key_path, "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n");
  auto token = graph_app_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.message().rfind("key: ", 0), 0u);
  EXPECT_NE(token.message(), "key: no PEM block");

  std::filesystem::remove(home().key_path);
  EXPECT_EQ(graph_app_token().message(), "key " + home().key_path + ": No such file or directory");
  std::filesystem::remove(home().cert_path);
  EXPECT_EQ(graph_app_token().message(), "certificate " + home().cert_path + ": No such file or directory");
}

TEST_F(AppToken, EndpointAnswers) {
  std::string long_first_line;
  for (int i = 0; i < 250; ++i) long_first_line += "\xC3\xA9";  // é
  struct Case {
    const char* what;
    GraphPeer::Scripted reply;
    std::string error;
  } cases[] = {
      {"several lines, cut to 200 characters",
       {400, nlohmann::json{{"error", "invalid_client"}, {"error_description", long_first_line + "\r\nTrace ID: 1"}}.dump()},
       "token refused: " + long_first_line.substr(0, 400)},
      {"empty description", {401, R"({"error":"invalid_client","error_description":""})"}, "token refused: HTTP 401"},
      {"description not a string", {400, R"({"error_description":["x"]})"}, "token refused: HTTP 400"},
      {"not JSON", {503, "<html>busy</html>"}, "token refused: HTTP 503"},
      {"200 that is not JSON", {200, "<html>ok</html>"}, "token response without access_token"},
      {"200 without a string token", {200, R"({"access_token":42})"}, "token response without access_token"},
      {"other 2xx", {201, R"({"access_token":"t"})"}, "token refused: HTTP 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer().script(GraphPeer::Route::Token, c.reply);
    auto token = graph_app_token();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.message(), c.error);
  }

  GraphPeer::Scripted drop;
  drop.drop = true;
  peer().script(GraphPeer::Route::Token, drop);
  auto token = graph_app_token();
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.message().find("Network Error"), std::string::npos) << token.message();
}

TEST(ReadPemBlock, StrictBase64AndWhiteSpace) {
  struct Case {
    const char* what;
    std::string pem;
    std::optional<std::string> der;
  } cases[] = {
      {"plain", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", std::string("\x01\x02\x03")},
      {"end label does not matter", "-----BEGIN CERTIFICATE-----\nAQI=\n-----END X-----", std::string("\x01\x02")},
      {"Unicode white space", "-----BEGIN CERTIFICATE-----\xC2\xA0" "AQ\xE3\x80\x80==\t\f\v\r\n-----END CERTIFICATE-----",
       std::string("\x01")},
      {"first block of the label", "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n"
                                   "-----BEGIN CERTIFICATE-----\nAg==\n-----END CERTIFICATE-----\n",
       std::string("\x01")},
      {"padding missing", "-----BEGIN CERTIFICATE-----\nAQ\n-----END CERTIFICATE-----", std::nullopt},
      {"bits left over", "-----BEGIN CERTIFICATE-----\nAR==\n-----END CERTIFICATE-----", std::nullopt},
      {"URL-safe alphabet", "-----BEGIN CERTIFICATE-----\n-_8=\n-----END CERTIFICATE-----", std::nullopt},
      {"padding inside", "-----BEGIN CERTIFICATE-----\nAQ==AQ==\n-----END CERTIFICATE-----", std::nullopt},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAQ==\n", std::nullopt},
      {"other label", "-----BEGIN RSA PRIVATE KEY-----\nAQ==\n-----END RSA PRIVATE KEY-----", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_pem_block(c.pem, "CERTIFICATE"), c.der);
  }
  EXPECT_EQ(read_pem_block("-----BEGIN RSA PRIVATE KEY-----\nAQ==\n-----END RSA PRIVATE KEY-----", "PRIVATE KEY"),
            std::nullopt);
}
