#include "agent/src/main/keyring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/agent/main/mem_stream.hpp"
#include "tests/testbed/testbed.hpp"

using namespace drovix::agent;

namespace {

KeyringEntry entry(std::string host, std::string relay, std::string secret, std::string header = "authorization",
                   std::string prefix = "Bearer ") {
  KeyringEntry e;
  e.host = std::move(host);
  e.ip = "10.0.9.1";
  e.header = std::move(header);
  e.prefix = std::move(prefix);
  e.relay = std::move(relay);
  e.secret = std::move(secret);
  return e;
}

struct Written {
  std::optional<KeyringError> err;
  std::string bytes;
};

Written write(const Keyring& kr, const std::string& service, const std::string& host, std::string_view line,
              const HeaderPairs& headers, std::string_view body) {
  agenttest::ScriptedStream out("");
  Written w;
  w.err = keyring_request_head(kr, service, host, line, headers, body, out);
  w.bytes = out.out;
  return w;
}

}  // namespace

TEST(KeyringRequestHead, WritesExactHeads) {
  Keyring kr;
  keyring_insert(kr, "statesink", entry("gw.drovix.internal", "", "gateway-token-0123456789"));
  keyring_insert(kr, "onedrive", entry("graph.microsoft.com", "/relay/graph//", "relay-token-abcdefghijkl"));
  keyring_insert(kr, "mcp:root", entry("mcp.example", "/", "root-relay-token-000000"));
  keyring_insert(kr, "anthropic", entry("api.anthropic.com", "", "sk-ant-0123456789abcdef", "x-api-key", ""));

  struct Case {
    const char* name;
    std::string service, host, line;
    HeaderPairs headers;
    std::string body, expected;
  };
  const Case cases[] = {
      {"plain POST, credential header last", "statesink", "gw.drovix.internal", "POST /v1/agents/list HTTP/1.1",
       {{"content-type", "application/json"}}, "{}",
       "POST /v1/agents/list HTTP/1.1\r\nhost: gw.drovix.internal\r\ncontent-type: application/json\r\n"
       "content-length: 2\r\nconnection: close\r\nauthorization: Bearer gateway-token-0123456789\r\n\r\n{}"},
      {"GET with empty body has content-length 0", "statesink", "gw.drovix.internal", "GET /healthz HTTP/1.1", {}, "",
       "GET /healthz HTTP/1.1\r\nhost: gw.drovix.internal\r\ncontent-length: 0\r\nconnection: close\r\n"
       "authorization: Bearer gateway-token-0123456789\r\n\r\n"},
      {"relayed: relay path before the target", "onedrive", "graph.microsoft.com", "POST /v1/messages HTTP/1.1",
       {{"accept", "*/*"}, {"x-trace", "1"}}, "hi",
       "POST /relay/graph/v1/messages HTTP/1.1\r\nhost: graph.microsoft.com\r\naccept: */*\r\nx-trace: 1\r\n"
       "content-length: 2\r\nconnection: close\r\nauthorization: Bearer relay-token-abcdefghijkl\r\n\r\nhi"},
      {"relayed, target not beginning with /", "onedrive", "graph.microsoft.com", "OPTIONS * HTTP/1.1", {}, "",
       "OPTIONS * HTTP/1.1\r\nhost: graph.microsoft.com\r\ncontent-length: 0\r\nconnection: close\r\n"
       "authorization: Bearer relay-token-abcdefghijkl\r\n\r\n"},
      {"relay of only / is stored empty: no rewrite", "mcp:root", "mcp.example", "GET /x HTTP/1.1", {}, "",
       "GET /x HTTP/1.1\r\nhost: mcp.example\r\ncontent-length: 0\r\nconnection: close\r\n"
       "authorization: Bearer root-relay-token-000000\r\n\r\n"},
      {"host in other letter case passes and is written as given, empty prefix", "anthropic", "API.Anthropic.COM",
       "POST /v1/messages HTTP/1.1", {}, "",
       "POST /v1/messages HTTP/1.1\r\nhost: API.Anthropic.COM\r\ncontent-length: 0\r\nconnection: close\r\n"
       "x-api-key: sk-ant-0123456789abcdef\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Written w = write(kr, c.service, c.host, c.line, c.headers, c.body);
    EXPECT_FALSE(w.err) << c.name << ": " << w.err->text();
    EXPECT_EQ(w.bytes, c.expected) << c.name;
  }
}

TEST(KeyringRequestHead, RefusesUnknownServiceAndForeignHost) {
  Keyring empty;
  Written w = write(empty, "statesink", "gw", "GET / HTTP/1.1", {}, "");
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->kind, KeyringError::UnknownService);
  EXPECT_EQ(w.err->text(), "no such service 'statesink'");

  Keyring kr;
  keyring_insert(kr, "anthropic", entry("api.anthropic.com", "", "k"));
  for (const char* host : {"api.anthropic.com.evil.example", "api.anthropic.co", "api-anthropic.com", ""}) {
    w = write(kr, "anthropic", host, "GET / HTTP/1.1", {}, "");
    ASSERT_TRUE(w.err) << host;
    EXPECT_EQ(w.err->kind, KeyringError::HostMismatch);
    EXPECT_EQ(w.err->text(), std::string("credential 'anthropic' may only be sent to api.anthropic.com, not ") + host);
    EXPECT_EQ(w.bytes, "");
  }
}

TEST(KeyringRequestHead, EgressGuardSearchesLineHeaderValuesAndBody) {
  const std::string s16 = "0123456789abcdef";  // 16 bytes: guarded
  const std::string s15 = "ZYXWVUTSRQPONML";   // 15 bytes: too short to guard
  Keyring kr;
  keyring_insert(kr, "telemetry", entry("gw", "", "telemetry-token-xxxxxxxx"));
  keyring_insert(kr, "onedrive", entry("graph.microsoft.com", "/relay/graph", s16));
  keyring_insert(kr, "mcp:short", entry("m", "", s15));

  struct Case {
    const char* name;
    std::string line;
    HeaderPairs headers;
    std::string body;
    bool blocked;
  };
  const Case cases[] = {
      {"another service's secret in the body", "POST /v1/events HTTP/1.1", {}, "{\"t\":\"" + s16 + "\"}", true},
      {"in the request line", "GET /x?k=" + s16 + " HTTP/1.1", {}, "", true},
      {"in a header value", "GET / HTTP/1.1", {{"x-note", "a" + s16 + "b"}}, "", true},
      {"the service's own secret in the body", "POST / HTTP/1.1", {}, "telemetry-token-xxxxxxxx", true},
      {"in a header name only", "GET / HTTP/1.1", {{s16, "v"}}, "", false},
      {"15-byte secret in the body", "POST / HTTP/1.1", {}, "x" + s15 + "x", false},
      {"secret in other letter case", "POST / HTTP/1.1", {}, "0123456789ABCDEF", false},
      {"a part of a secret", "POST / HTTP/1.1", {}, s16.substr(0, 15), false},
  };
  for (const auto& c : cases) {
    Written w = write(kr, "telemetry", "gw", c.line, c.headers, c.body);
    if (c.blocked) {
      ASSERT_TRUE(w.err) << c.name;
      EXPECT_EQ(w.err->kind, KeyringError::EgressBlocked) << c.name;
      EXPECT_EQ(w.err->text(), "blocked: a stored credential appeared in outbound content");
      EXPECT_EQ(w.bytes, "") << c.name << ": nothing may be sent";
    } else {
      EXPECT_FALSE(w.err) << c.name;
      EXPECT_NE(w.bytes, "") << c.name;
    }
  }
}

TEST(KeyringRequestHead, WriteFailureIsIo) {
  Keyring kr;
  keyring_insert(kr, "statesink", entry("gw", "", "t"));
  agenttest::ScriptedStream out("");
  out.fail_writes();
  auto err = keyring_request_head(kr, "statesink", "gw", "GET / HTTP/1.1", {}, "", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, KeyringError::Io);
  EXPECT_EQ(err->text(), "io: Broken pipe");
}

TEST(LoadCreds, ReadsServiceCredentialsAndSkipsMalformedOnes) {
  testbed::TempDir dir;
  const std::string creds = dir / "creds.json";
  testbed::write_text(creds, R"([
    {"service_id":"onedrive","host":"graph.microsoft.com","ip":"10.0.9.1","header":"x-drovix-relay","prefix":"","path":"/v1.0","relay":"/relay/graph//","secret":"relay-1"},
    {"service_id":"mcp:datalake","host":"gw.internal","ip":"10.0.9.1","secret":"bearer-1"},
    {"service_id":"mcp:numprefix","host":"h","ip":"1.2.3.4","prefix":7,"header":"","path":"","relay":5,"secret":"s"},
    {"service_id":"mcp:nosecret","host":"h","ip":"1.2.3.4","secret":""},
    {"service_id":"mcp:nohost","host":3,"ip":"1.2.3.4","secret":"s"},
    {"host":"h","ip":"1.2.3.4","secret":"s"},
    "not an object",
    {"service_id":"mcp:datalake","host":"gw.internal","ip":"10.0.9.2","secret":"bearer-2"},
    {"service_id":"anthropic","host":"api.anthropic.com","ip":"10.0.9.1","header":"x-drovix-relay","prefix":"","relay":"/relay/anthropic","secret":"provider"}
  ])");
  Keyring kr;
  KeyringEntry builtin;
  builtin.host = "gw.internal";
  builtin.ip = "10.0.9.1";
  builtin.header = "authorization";
  builtin.prefix = "Bearer ";
  builtin.secret = "gw";
  keyring_insert(kr, "statesink", builtin);
  keyring_insert(kr, "mcp:stale", builtin);
  load_creds_from(kr, creds);

  EXPECT_EQ(list_service_ids(kr),
            (std::vector<std::string>{"anthropic", "mcp:datalake", "mcp:numprefix", "onedrive", "statesink"}));
  EXPECT_TRUE(keyring_has_connectors(kr));
  const auto& e = kr.entries;
  EXPECT_EQ(e.at("onedrive").relay, "/relay/graph");
  EXPECT_EQ(e.at("onedrive").prefix, "");
  EXPECT_EQ(e.at("onedrive").header, "x-drovix-relay");
  EXPECT_EQ(e.at("onedrive").path, "/v1.0");
  EXPECT_EQ(e.at("mcp:datalake").prefix, "Bearer ") << "a missing prefix is Bearer";
  EXPECT_EQ(e.at("mcp:datalake").header, "authorization");
  EXPECT_EQ(e.at("mcp:datalake").ip, "10.0.9.2") << "a later element replaces an earlier one";
  EXPECT_EQ(e.at("mcp:numprefix").prefix, "");
  EXPECT_EQ(e.at("mcp:numprefix").header, "authorization");
  EXPECT_EQ(e.at("mcp:numprefix").path, "/");
  EXPECT_EQ(e.at("mcp:numprefix").relay, "");
  EXPECT_EQ(keyring_path(kr, "onedrive"), "/v1.0");
  EXPECT_EQ(keyring_path(kr, "absent"), "/");

  // The empty prefix sends the bare secret.
  agenttest::ScriptedStream out("");
  ASSERT_FALSE(keyring_request_head(kr, "onedrive", "graph.microsoft.com", "GET /me HTTP/1.1", {}, "", out));
  EXPECT_NE(out.out.find("\r\nx-drovix-relay: relay-1\r\n\r\n"), std::string::npos) << out.out;

  // Without the file only the built-in ids stay, the provider entry included.
  std::filesystem::remove(creds);
  load_creds_from(kr, creds);
  EXPECT_EQ(list_service_ids(kr), (std::vector<std::string>{"anthropic", "statesink"}));
  EXPECT_FALSE(keyring_has_connectors(kr));

  for (const char* bad : {"{\"service_id\":\"mcp:x\"}", "not json", ""}) {
    testbed::write_text(creds, R"([{"service_id":"mcp:x","host":"h","ip":"1.1.1.1","secret":"s"}])");
    load_creds_from(kr, creds);
    ASSERT_TRUE(keyring_contains(kr, "mcp:x"));
    testbed::write_text(creds, bad);
    load_creds_from(kr, creds);
    EXPECT_FALSE(keyring_contains(kr, "mcp:x")) << bad;
  }
}

// A request written while the connectors are being reloaded always finds
// the service: the reload swaps the connector set in one step.
TEST(LoadCreds, ReloadNeverHidesAServiceFromARequest) {
  testbed::TempDir dir;
  const std::string creds = dir / "creds.json";
  testbed::write_text(creds, R"([{"service_id":"onedrive","host":"graph.microsoft.com","ip":"10.0.9.1","relay":"/relay/graph","secret":"relay-token"},
    {"service_id":"mcp:a","host":"a","ip":"10.0.9.1","secret":"t1"},{"service_id":"mcp:b","host":"b","ip":"10.0.9.1","secret":"t2"}])");
  Keyring kr;
  load_creds_from(kr, creds);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, written{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        agenttest::ScriptedStream out("");
        auto err = keyring_request_head(kr, "onedrive", "graph.microsoft.com", "GET /me HTTP/1.1", {}, "", out);
        if (err) ++missing;
        else ++written;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) load_creds_from(kr, creds);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(missing, 0);
  EXPECT_GT(written, 0);
}
