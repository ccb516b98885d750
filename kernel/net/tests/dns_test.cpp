/*
 * Checks the DNS client in two layers: first the name encoder and the message parser as plain
 * functions on byte buffers, then a DnsClient driven through a polled Interface. Messages are
 * built by hand, and the name encoder is checked against a separately written wire form before
 * later tests use it for their questions. In the client tests a query starts, a poll puts it on
 * the fake wire, the test reads its id and port back, delivers a response, and polls again before
 * asking for the state. Time moves only when a test changes now_.
 */
#include "kernel/net/dns_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::dns_test {
namespace {

using namespace kernel::net::testing;

// An empty frame stands for refusal. It can't be mistaken for a result, because even the shortest
// wire name carries its closing zero byte.
Frame encoded(const std::string& name) {
  uint8_t out[kDnsNameCapacity];
  size_t n = 0;
  if (!encode_dns_name(name.data(), name.size(), out, &n)) return {};
  return Frame(out, out + n);
}

// The wire form written plainly: each label after its length, then 0.
Frame wire_name(const std::vector<std::string>& labels) {
  Frame f;
  for (const std::string& l : labels) {
    f.push_back(static_cast<uint8_t>(l.size()));
    append(f, bytes_of(l));
  }
  f.push_back(0);
  return f;
}

TEST(DnsNames, EncodesLabelsAndRefusesWhatCannotBeAName) {
  EXPECT_EQ(encoded("db.example.org"), wire_name({"db", "example", "org"}));
  EXPECT_EQ(encoded("db.example.org."), encoded("db.example.org")) << "one trailing dot is dropped";
  EXPECT_EQ(encoded("localhost"), wire_name({"localhost"}));
  // 63 is the longest label, since the top two bits of a length byte mark other kinds such as
  // pointers. The list of bad names below holds the same name with 64.
  std::string label63(63, 'a');
  EXPECT_EQ(encoded(label63 + ".x"), wire_name({label63, "x"}));
  for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                                 std::string("a.."), std::string(64, 'a') + ".x"}) {
    EXPECT_TRUE(encoded(bad).empty()) << "'" << bad << "'";
  }
  // 255 bytes in wire form at most, the zero byte included.
  std::string longest;
  while (longest.size() + 2 <= 253) longest += longest.empty() ? "a" : ".a";  // 127 labels: 253 bytes
  ASSERT_EQ(longest.size(), 253u);
  // Each of the 127 labels takes a length byte and a letter, 254 bytes, and the closing zero makes
  // 255. One more label would need 257.
  EXPECT_EQ(encoded(longest).size(), 255u);
  EXPECT_TRUE(encoded(longest + ".a").empty());
}

// A response built by hand: header, the question, then answers.
struct Answer {
  Frame owner;  // wire form or a pointer
  uint16_t type;
  Frame data;
  uint16_t klass = 1;
};
// The counts are one question, as many answers as given, and no authority or additional records.
// The question is always type 1, class 1 (an IPv4 address, Internet). The default flags mark a
// successful response; 0x8183 differs only in the low four bits, where code 3 means that the name
// doesn't exist.
Frame response(uint16_t id, const Frame& question, const std::vector<Answer>& answers,
               uint16_t flags = 0x8180) {
  Frame f;
  put16(f, id);
  put16(f, flags);
  put16(f, 1);
  put16(f, static_cast<uint16_t>(answers.size()));
  put16(f, 0);
  put16(f, 0);
  append(f, question);
  put16(f, 1);
  put16(f, 1);
  for (const Answer& a : answers) {
    append(f, a.owner);
    put16(f, a.type);
    put16(f, a.klass);
    // The time to live in seconds; no test here depends on it.
    put32(f, 300);
    put16(f, static_cast<uint16_t>(a.data.size()));
    append(f, a.data);
  }
  return f;
}
// Holds only while the question directly follows the 12-byte header, as response() lays it out.
const Frame kToQuestion{0xc0, 12};  // a pointer to the question's name

// The result is returned even when parsing fails, so callers look at ok before they trust r.
DnsResponse parse(const Frame& m, uint16_t id, const Frame& name, bool* ok) {
  DnsResponse r;
  *ok = parse_dns_response(Bytes{m.data(), m.size()}, id, name.data(), name.size(), &r);
  return r;
}

TEST(DnsResponses, AnswersThroughPointersAndAliasesInTheirOrder) {
  Frame name = encoded("db.example.org");
  // Two addresses for the name (one by pointer, one written out in another
  // case), an alias chain, and records that do not count.
  Frame canonical = wire_name({"real", "example", "org"});
  Frame m = response(0x4242, name,
                     {{kToQuestion, 1, {10, 0, 0, 1}},
                      {wire_name({"DB", "Example", "ORG"}), 1, {10, 0, 0, 2}},
                      {kToQuestion, 1, {10, 0, 0, 3}, 3},  // class CHAOS
                      {kToQuestion, 28, Frame(16, 1)},     // AAAA
                      {wire_name({"other", "org"}), 1, {9, 9, 9, 9}},
                      {kToQuestion, 5, canonical},
                      {canonical, 1, {10, 0, 0, 4}}});
  bool ok;
  DnsResponse r = parse(m, 0x4242, name, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r.address_count, 3u);
  EXPECT_EQ(r.addresses[0], ip(10, 0, 0, 1));
  EXPECT_EQ(r.addresses[1], ip(10, 0, 0, 2));
  EXPECT_EQ(r.addresses[2], ip(10, 0, 0, 4));
  EXPECT_EQ(r.response_code, 0);

  // A name error is still a well-formed response: parsing succeeds and the code carries the
  // failure.
  Frame nx = response(1, name, {}, 0x8183);
  r = parse(nx, 1, name, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.response_code, kDnsNameError);
  EXPECT_EQ(r.address_count, 0u);
}

TEST(DnsResponses, RefusesMessagesThatAreBrokenOrAnswerSomethingElse) {
  Frame name = encoded("db.example.org");
  Frame good = response(7, name, {{kToQuestion, 1, {10, 0, 0, 1}}});
  struct Case {
    const char* what;
    Frame message;
    uint16_t id = 7;
  };
  // Changes one byte of a fresh copy, so each case differs from the good message in a single
  // respect. Offsets 2, 5 and 7 are the high flags byte and the low bytes of the question and
  // answer counts.
  auto edit = [&](size_t at, uint8_t v) {
    Frame f = good;
    f[at] = v;
    return f;
  };
  Frame cut = good;
  cut.resize(good.size() - 1);
  Frame forward = good;  // the answer's owner points at itself
  // Header, name, then four bytes of type and class: 12 + 16 + 4 = 32, where the answer's two-byte
  // owner pointer starts.
  size_t owner = 12 + name.size() + 4;
  forward[owner + 1] = static_cast<uint8_t>(owner);
  Frame reserved = good;
  reserved[owner] = 0x80;
  Frame long_data = good;
  // The last six bytes are the data length and the four address bytes. A length of 5 therefore
  // reaches one byte past the end.
  set16(long_data, good.size() - 6, 5);
  std::vector<Case> cases = {
      {"another id", good, 8},
      {"a query, not a response", edit(2, 0x01)},
      {"another opcode", edit(2, 0x88)},
      {"two questions", edit(5, 2)},
      {"another question", response(7, encoded("db.example.net"), {{kToQuestion, 1, {10, 0, 0, 1}}})},
      {"question of another type", edit(12 + name.size() + 1, 28)},
      {"cut in the last answer", cut},
      {"a pointer to itself", forward},
      {"a reserved label kind", reserved},
      {"record data past the end", long_data},
      {"more answers than there are", edit(7, 3)},
      {"header only", Frame(good.begin(), good.begin() + 12)},
  };
  for (const Case& c : cases) {
    bool ok;
    (void)parse(c.message, c.id, name, &ok);
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(DnsResponses, CompressedNamesCannotLoopOrGrowPast255Bytes) {
  // A chain of pointers each to the one before it ends at a real name.
  Frame m(12, 0);
  append(m, wire_name({"a"}));  // at 12
  for (int i = 0; i < 100; ++i) {
    size_t here = m.size();
    m.push_back(0xc0);
    // The first pointer, at 15, goes to the name at 12, and each later one goes back two bytes.
    // The last sits at 213, so every target fits in the pointer's low byte.
    m.push_back(static_cast<uint8_t>(here == 15 ? 12 : here - 2));
  }
  uint8_t out[kDnsNameCapacity];
  size_t n, after;
  // Reading starts at the last pointer and passes through all 100. The position reported
  // afterwards is just behind that first pointer, not where the name was finally found.
  ASSERT_TRUE(read_dns_name(Bytes{m.data(), m.size()}, m.size() - 2, out, &n, &after));
  EXPECT_EQ(Frame(out, out + n), wire_name({"a"}));
  EXPECT_EQ(after, m.size());

  // Labels that point back into themselves grow until the limit, then stop.
  Frame loop(12, 0);
  loop.push_back(3);
  append(loop, bytes_of("abc"));
  loop.push_back(0xc0);
  loop.push_back(12);
  // Each round adds the four bytes of "abc" with its length, so 63 rounds give 252 and the next
  // would exceed 255.
  EXPECT_FALSE(read_dns_name(Bytes{loop.data(), loop.size()}, 12, out, &n, &after));
  // A label past the end, a pointer cut in half.
  Frame past{5, 'a', 'b'};
  EXPECT_FALSE(read_dns_name(Bytes{past.data(), past.size()}, 0, out, &n, &after));
  Frame half{1, 'a', 0xc0};
  EXPECT_FALSE(read_dns_name(Bytes{half.data(), half.size()}, 0, out, &n, &after));
}

const Ipv4Address kServer = ip(10, 0, 2, 3);
const Ipv4Address kOurIp = ip(10, 0, 2, 15);

// The client inside a stack whose wire the test reads and writes.
class DnsClientTest : public ::testing::Test {
 protected:
  // The test keeps client_ only to call it directly and never deletes it after handing it to the
  // socket set. The closing poll takes in the ARP reply, so the first query isn't held up by
  // address resolution.
  DnsClientTest() : iface_(kOurMac, 1) {
    iface_.set_address(Ipv4Cidr{kOurIp, 24});
    device_.set_own_address(kOurIp);
    client_ = new DnsClient(kServer, 77);
    SocketHandle h;
    EXPECT_TRUE(sockets_.add(client_, &h));
    // The server is known, so queries go out without ARP.
    device_.deliver(ethernet(kOurMac, kPeerMac, 0x0806, arp(2, kPeerMac, kServer, kOurMac, kOurIp)));
    poll();
  }
  void poll() { iface_.poll(now_, device_, sockets_); }
  size_t start(const std::string& name) {
    Frame n = encoded(name);
    size_t q;
    EXPECT_TRUE(client_->start_query(n.data(), n.size(), now_, &q));
    return q;
  }
  struct Query {
    uint16_t id;
    uint16_t port;
    Frame name;
  };
  // Empties the device's list, so a second call returns only newer queries. The name is what lies
  // between the 12-byte header and the final four bytes of type and class, which assumes one
  // question and nothing after it.
  std::vector<Query> queries_sent() {
    std::vector<Query> out;
    for (const Frame& f : device_.take_sent()) {
      SentPacket p = read_sent(f);
      if (p.protocol != 17) continue;
      EXPECT_EQ(p.destination, kServer);
      EXPECT_EQ(get16(p.payload, 2), 53);
      Frame dns(p.payload.begin() + 8, p.payload.end());
      out.push_back({get16(dns, 0), get16(p.payload, 0), Frame(dns.begin() + 12, dns.end() - 4)});
    }
    return out;
  }
  // Only queues the frame; the client sees it at the next poll. The sender's MAC stays the same
  // even when another source address is given.
  void answer(const Query& q, const Frame& dns, Ipv4Address from = kServer) {
    device_.deliver(udp_frame(kPeerMac, from, 53, kOurMac, kOurIp, q.port, dns));
  }

  Interface iface_;
  FakeDevice device_;
  SocketSet sockets_;
  DnsClient* client_;
  uint64_t now_ = 0;
};

TEST_F(DnsClientTest, AQueryIsAnsweredByItsResponseOnly) {
  size_t q = start("db.example.org.");
  poll();
  std::vector<Query> sent = queries_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, encoded("db.example.org"));
  // 49152 is the start of the dynamic port range.
  EXPECT_GE(sent[0].port, 49152);
  Ipv4Address out[kDnsMaxAddresses];
  size_t count;
  // From another host, with another id: not answers.
  answer(sent[0], response(sent[0].id, sent[0].name, {{kToQuestion, 1, {6, 6, 6, 6}}}), ip(10, 0, 2, 66));
  answer(sent[0],
         response(static_cast<uint16_t>(sent[0].id + 1), sent[0].name, {{kToQuestion, 1, {6, 6, 6, 6}}}));
  poll();
  // Both false answers carry the right question and port, so only the source address or the id can
  // have ruled them out.
  EXPECT_EQ(client_->query_state(q, out, &count), DnsClient::QueryState::Pending);
  answer(sent[0], response(sent[0].id, sent[0].name,
                           {{kToQuestion, 1, {10, 1, 1, 1}}, {kToQuestion, 1, {10, 1, 1, 2}}}));
  poll();
  ASSERT_EQ(client_->query_state(q, out, &count), DnsClient::QueryState::Completed);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0], ip(10, 1, 1, 1));
  EXPECT_EQ(client_->queries_in_flight(), 0u);
  // Reading a finished result releases its entry, so a caller gets the addresses once and must
  // keep them.
  EXPECT_EQ(client_->query_state(q, out, &count), DnsClient::QueryState::Failed) << "the entry was freed";
}

TEST_F(DnsClientTest, RetransmitsGivesUpAndReusesFreedEntries) {
  size_t q = start("slow.example");
  std::vector<uint64_t> sends;
  uint16_t id = 0;
  // Polls every 100 ms for 12 s, and sends are noted in those steps: 0, 10, 30 and 70 mean 0, 1, 3
  // and 7 s, with waits doubling from 1 to 2 to 4 s.
  for (now_ = 0; now_ <= 12'000'000; now_ += 100'000) {
    poll();
    for (const Query& s : queries_sent()) {
      if (sends.empty()) id = s.id;
      EXPECT_EQ(s.id, id) << "a retransmission keeps its id";
      sends.push_back(now_ / 100'000);
    }
  }
  EXPECT_EQ(sends, (std::vector<uint64_t>{0, 10, 30, 70}));
  Ipv4Address out[kDnsMaxAddresses];
  size_t count;
  EXPECT_EQ(client_->query_state(q, out, &count), DnsClient::QueryState::Failed);

  size_t a = start("a.example"), b = start("b.example");
  EXPECT_EQ(a, q) << "the freed entry is taken first";
  EXPECT_NE(b, a);
  // No poll has run since the start, so the cancelled query never reaches the wire. That is why
  // only the two for b and c are counted at the end.
  client_->cancel(a);
  EXPECT_EQ(client_->queries_in_flight(), 1u);
  EXPECT_EQ(start("c.example"), a);
  poll();
  EXPECT_EQ(queries_sent().size(), 2u);
}

TEST_F(DnsClientTest, AnErrorFailsTheQueryAndAnEmptyAnswerCompletesWithoutAddresses) {
  size_t missing = start("missing.example");
  size_t empty = start("empty.example");
  poll();
  std::vector<Query> sent = queries_sent();
  ASSERT_EQ(sent.size(), 2u);
  // Neither response has answers, so the response code alone separates failure from completion
  // with zero addresses. The indices rely on queries leaving in the order they were started.
  answer(sent[0], response(sent[0].id, sent[0].name, {}, 0x8183));
  answer(sent[1], response(sent[1].id, sent[1].name, {}));
  poll();
  Ipv4Address out[kDnsMaxAddresses];
  size_t count;
  EXPECT_EQ(client_->query_state(missing, out, &count), DnsClient::QueryState::Failed);
  EXPECT_EQ(client_->query_state(empty, out, &count), DnsClient::QueryState::Completed);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kernel::net::tests::dns_test
