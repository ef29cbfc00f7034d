#include "agent/src/main/http_client.hpp"

#include <gtest/gtest.h>

#include "agent/src/main/trust.hpp"
#include "tests/agent/main/certs_mount.hpp"
#include "tests/agent/main/tls_peer.hpp"
#include "tests/testbed/certs.hpp"
#include "tests/testbed/testbed.hpp"

using namespace drovix::agent;

namespace {

// Sends a bare GET and reads the reply.
drovix::Result<HttpReply> fetch(const std::string& ip, const std::string& host) {
  auto conn = gateway_connect(ip, host);
  if (!conn) return conn.error();
  if (auto st = (*conn)->write_all("GET / HTTP/1.1\r\nhost: " + host + "\r\nconnection: close\r\n\r\n"); !st)
    return st.error();
  return http_exchange(std::move(*conn));
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(HttpExchange, AgainstALocalTlsServer) {
  testbed::TempDir certs;
  testbed::write_test_certs(testbed::shared_test_pki(), certs.path());
  agenttest::with_certs(certs.path(), [&] {
    agenttest::TlsPeer peer(certs.path());
    struct Case {
      const char* name;
      agenttest::TlsReply reply;
      std::string body;   // expected body when ok
      std::string error;  // expected error text, empty when ok
    };
    const Case cases[] = {
        {"chunked, any letter case",
         {"HTTP/1.1 200 OK\r\nTransfer-ENCODING: Chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n"}, "abcdefg", ""},
        {"content-length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello", ""},
        {"content-length, bare close", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false}, "hello", ""},
        {"unframed, peer closes without close_notify", {"HTTP/1.1 200 OK\r\n\r\nthe whole answer", false},
         "the whole answer", ""},
        {"content-length cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello", false}, "",
         "read body: the reply ended after 5 of 50 bytes"},
        {"chunked cut short, with close_notify", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"},
         "", "read body: the reply ended before its last chunk"},
    };
    for (const auto& c : cases) {
      peer.push(c.reply);
      auto r = fetch("127.0.0.1", "localhost");
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.name << ": " << r.message();
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), c.error) << c.name;
      }
    }
    ASSERT_EQ(peer.requests().size(), std::size(cases));
    EXPECT_EQ(peer.requests()[0], "GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n");
  });
}

TEST(GatewayConnect, RefusalsBeforeAnyExchange) {
  testbed::TempDir certs;
  testbed::write_test_certs(testbed::shared_test_pki(), certs.path());
  agenttest::with_certs(certs.path(), [&] {
    agenttest::TlsPeer peer(certs.path());
    auto other = gateway_connect("127.0.0.1", "gateway.example");
    ASSERT_FALSE(other) << "a certificate for another name must be refused";
    EXPECT_TRUE(starts(other.message(), "conn: ")) << other.message();

    auto bad_ip = gateway_connect("gateway.example", "localhost");
    ASSERT_FALSE(bad_ip);
    EXPECT_TRUE(starts(bad_ip.message(), "bad ip: ")) << bad_ip.message();

    auto refused = gateway_connect("127.0.0.2", "localhost");  // nothing listens there
    ASSERT_FALSE(refused);
    EXPECT_TRUE(starts(refused.message(), "connect: ")) << refused.message();

    auto no_name = gateway_connect("127.0.0.1", "");
    ASSERT_FALSE(no_name);
    EXPECT_TRUE(starts(no_name.message(), "sni: ")) << no_name.message();
  });
}

TEST(GatewayConnect, UntrustedServerAndStalledReplyFail) {
  testbed::TempDir certs, foreign;
  testbed::write_test_certs(testbed::shared_test_pki(), certs.path());
  testbed::write_test_certs(testbed::make_test_pki("localhost"), foreign.path());
  agenttest::with_certs(certs.path(), [&] {
    {
      agenttest::TlsPeer peer(foreign.path());  // its CA is not in /certs/ca.pem
      auto r = gateway_connect("127.0.0.1", "localhost");
      ASSERT_FALSE(r);
      EXPECT_TRUE(starts(r.message(), "conn: ")) << r.message();
    }
    agenttest::TlsPeer peer(certs.path());
    agenttest::TlsReply stall;
    stall.stall = true;
    peer.push(stall);
    auto conn = connect_service("127.0.0.1", 443, "localhost", ca_roots(), SocketLimits{2000, 300});
    ASSERT_TRUE(conn) << conn.message();
    ASSERT_TRUE((*conn)->write_all("GET / HTTP/1.1\r\n\r\n"));
    auto start = std::chrono::steady_clock::now();
    auto r = http_exchange(std::move(*conn));
    ASSERT_FALSE(r) << "a stalled reply must end with the idle time-out";
    EXPECT_TRUE(starts(r.message(), "read status: ")) << r.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  });
}

TEST(CaRoots, TrustsTheReadableCertificatesOfCaPem) {
  const auto& pki = testbed::shared_test_pki();
  EXPECT_EQ(readable_certificates(pki.ca_pem + testbed::damaged_pem_section()).count, 1u);
  EXPECT_EQ(readable_certificates(pki.ca_pem + pki.cert_pem + pki.key_pem).count, 2u);
  EXPECT_EQ(readable_certificates("no pem here").count, 0u);

  testbed::TempDir certs;
  testbed::write_text(certs / "ca.pem", pki.ca_pem + testbed::damaged_pem_section());
  agenttest::with_certs(certs.path(), [] {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ca_roots());
    EXPECT_EQ(ca_roots().get(), ca_roots().get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "trusting 1 CA certificate(s) from /certs/ca.pem\n");
  });
  testbed::TempDir none;
  agenttest::with_certs(none.path(), [] {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ca_roots());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "without ca.pem nothing is printed";
  });
}

TEST(PostAgentsOp, RepliesAndErrors) {
  testbed::TempDir certs;
  testbed::write_test_certs(testbed::shared_test_pki(), certs.path());
  agenttest::with_certs(certs.path(), [&] {
    Keyring kr;
    EXPECT_EQ(post_agents_op(kr, "list", drovix::SJson::object()).message(), "the gateway is not reachable");

    KeyringEntry sink;
    sink.host = "localhost";
    sink.ip = "127.0.0.1";
    sink.header = "authorization";
    sink.prefix = "Bearer ";
    sink.secret = "gateway-token-0123456789";
    keyring_insert(kr, "statesink", sink);
    agenttest::TlsPeer peer(certs.path());

    auto reply = [](const std::string& status, const std::string& body) {
      return agenttest::TlsReply{"HTTP/1.1 " + status + "\r\ncontent-length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body};
    };
    struct Case {
      agenttest::TlsReply reply;
      std::string json;   // expected compact JSON when ok
      std::string error;  // expected error otherwise
    };
    const Case cases[] = {
        {reply("200 OK", R"({"agents":[],"b":1})"), R"({"agents":[],"b":1})", ""},
        {reply("500 Internal Server Error", R"({"error":"unknown agent"})"), "", "unknown agent"},
        {reply("200 OK", R"({"error":"not a running sub-agent"})"), "", "not a running sub-agent"},
        {reply("500 Internal Server Error", "oops"), "", "gateway HTTP 500"},
        {reply("404 Not Found", R"({"error":404})"), "", "gateway HTTP 404"},
        {reply("200 OK", "not json"), "null", ""},
        {{""}, "", "gateway HTTP 0"},
    };
    drovix::SJson body = {{"task", "t"}, {"name", "n"}};
    for (const auto& c : cases) {
      peer.push(c.reply);
      auto r = post_agents_op(kr, "spawn", body);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(drovix::to_compact(*r), c.json);
      } else {
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.message(), c.error);
      }
    }
    EXPECT_EQ(peer.requests().at(0),
              "POST /v1/agents/spawn HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
              "content-length: 23\r\nconnection: close\r\nauthorization: Bearer gateway-token-0123456789\r\n\r\n"
              R"({"name":"n","task":"t"})");

    // A body quoting the gateway token is never sent.
    auto blocked = post_agents_op(kr, "spawn", drovix::SJson{{"task", "quoting gateway-token-0123456789"}});
    EXPECT_EQ(blocked.message(), "blocked: a stored credential appeared in outbound content");
  });
}
