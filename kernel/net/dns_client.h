#pragma once
// The DNS client, a socket of the stack that asks one server for A
// records. Each query in flight has an entry of its table (a free entry is
// taken before the table grows): its name, a random id and source port, and
// its retransmission schedule. A query is answered by the first response
// from the server's port 53 to its port with its id and question; it fails
// on an error response or after ten seconds without one. The network lock
// guards it.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/vector.h"
#include "kernel/net/dns.h"
#include "kernel/net/interface.h"
#include "kernel/net/socket_set.h"

namespace kernel::net {

class DnsClient : public Socket {
 public:
  static constexpr size_t kMaxQueries = 64;
  static constexpr uint64_t kFirstRetryUs = 1'000'000;
  static constexpr uint64_t kLongestRetryUs = 4'000'000;
  static constexpr uint64_t kGiveUpUs = 10'000'000;

  enum class QueryState : uint8_t { Pending, Completed, Failed };

  DnsClient(Ipv4Address server, uint32_t seed);

  [[nodiscard]] Ipv4Address server() const { return server_; }
  // Queries in flight go on with the new server.
  void set_server(Ipv4Address server) { server_ = server; }

  // Starts a query for an encoded name (encode_dns_name); false when the
  // table is full or memory ran out.
  [[nodiscard]] bool start_query(const uint8_t* name, size_t name_size, uint64_t now_us, size_t* query);
  // A query's state; reading Completed (its addresses copied to out, room
  // for kDnsMaxAddresses, their count in *count) or Failed frees its entry.
  [[nodiscard]] QueryState query_state(size_t query, Ipv4Address* out, size_t* count);
  // Forgets a query still in flight (its caller gave up).
  void cancel(size_t query);
  [[nodiscard]] size_t queries_in_flight() const;

  bool receive_udp(PollContext& context, const Ipv4Header& ip, const UdpDatagram& udp) override;
  void dispatch(PollContext& context) override;

 private:
  struct Query {
    bool used = false;
    QueryState state = QueryState::Pending;
    uint8_t name[kDnsNameCapacity] = {};
    size_t name_size = 0;
    uint16_t id = 0;
    uint16_t port = 0;
    uint64_t send_at = 0;
    uint64_t retry_us = 0;
    uint64_t give_up_at = 0;
    size_t address_count = 0;
    Ipv4Address addresses[kDnsMaxAddresses];
  };

  Ipv4Address server_;
  Random random_;
  lib::Vector<Query> queries_;
};

}  // namespace kernel::net
