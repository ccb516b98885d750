/*
 * Runs DNS lookups as entries of a table that the stack's polls drive. start_query only fills an
 * entry; dispatch sends the query when due and repeats it, receive_udp completes or fails it, and
 * query_state hands over the result and frees the entry. The index is the caller's handle, so
 * entries are reused in place and the table never shrinks.
 */
#include "kernel/net/dns_client.h"

namespace kernel::net {

namespace {
constexpr uint16_t kFirstEphemeralPort = 49152;
}  // namespace

DnsClient::DnsClient(Ipv4Address server, uint32_t seed)
    : Socket(SocketKind::Dns), server_(server), random_(uint64_t{seed} << 32 | 0x27d4eb2f) {}

bool DnsClient::start_query(const uint8_t* name, size_t name_size, uint64_t now_us, size_t* query) {
  if (name_size == 0 || name_size > kDnsNameCapacity) return false;
  size_t slot = queries_.size();
  for (size_t i = 0; i < queries_.size(); ++i) {
    if (!queries_[i].used) {
      slot = i;
      break;
    }
  }
  if (slot == queries_.size()) {
    if (slot == kMaxQueries || !queries_.push_back(Query{})) return false;
  }
  Query& q = queries_[slot];
  q = Query{};
  q.used = true;
  for (size_t i = 0; i < name_size; ++i) q.name[i] = name[i];
  q.name_size = name_size;
  uint32_t r = random_.next();
  q.id = static_cast<uint16_t>(r);
  // The OR sets the top two bits, so the port lies in 49152..65535. For example r = 0x1234abcd
  // gives id 0xabcd and port 0xd234 (53812).
  q.port = static_cast<uint16_t>(kFirstEphemeralPort | (r >> 16));
  q.send_at = now_us;
  q.retry_us = kFirstRetryUs;
  q.give_up_at = now_us + kGiveUpUs;
  *query = slot;
  return true;
}

DnsClient::QueryState DnsClient::query_state(size_t query, Ipv4Address* out, size_t* count) {
  *count = 0;
  // A finished query can be read once: after that its index reads as Failed, or names a newer
  // query that took the entry.
  if (query >= queries_.size() || !queries_[query].used) return QueryState::Failed;
  Query& q = queries_[query];
  if (q.state == QueryState::Pending) return QueryState::Pending;
  QueryState state = q.state;
  for (size_t i = 0; i < q.address_count; ++i) out[i] = q.addresses[i];
  *count = q.address_count;
  q = Query{};
  return state;
}

void DnsClient::cancel(size_t query) {
  if (query < queries_.size()) queries_[query] = Query{};
}

size_t DnsClient::queries_in_flight() const {
  size_t n = 0;
  for (const Query& q : queries_) n += q.used && q.state == QueryState::Pending ? 1 : 0;
  return n;
}

bool DnsClient::receive_udp(PollContext&, const Ipv4Header& ip, const UdpDatagram& udp) {
  if (udp.source_port != kDnsPort || !(ip.source == server_)) return false;
  // Two queries may share a port: the response is theirs, but only the one
  // whose id and question it carries takes it.
  bool ours = false;
  for (Query& q : queries_) {
    if (!q.used || q.state != QueryState::Pending || q.port != udp.destination_port) continue;
    ours = true;
    DnsResponse response;
    if (!parse_dns_response(udp.payload, q.id, q.name, q.name_size, &response)) continue;
    if (response.response_code != 0) {
      q.state = QueryState::Failed;
      return true;
    }
    q.address_count = response.address_count;
    for (size_t i = 0; i < response.address_count; ++i) q.addresses[i] = response.addresses[i];
    q.state = QueryState::Completed;
    return true;
  }
  // True even when no query took the response, so the interface sends no port unreachable for a
  // port in use.
  return ours;
}

void DnsClient::dispatch(PollContext& context) {
  for (Query& q : queries_) {
    if (!q.used || q.state != QueryState::Pending) continue;
    if (context.now_us >= q.give_up_at) {
      q.state = QueryState::Failed;
      continue;
    }
    if (context.now_us < q.send_at) continue;
    uint8_t message[kDnsQueryCapacity];
    size_t size = write_dns_query(message, q.id, q.name, q.name_size);
    SendResult r = context.send_udp(context.interface.source_for(server_), q.port, server_, kDnsPort,
                                    Bytes{message, size});
    // Nothing went out, so the schedule stays as it is and the next poll tries again.
    if (r == SendResult::Pending || r == SendResult::Full) continue;
    q.send_at = context.now_us + q.retry_us;
    // The waits are 1, 2, 4 and 4 seconds: sent without delay, the query leaves at 0, 1, 3 and 7 s
    // and is given up at 10 s, before a fifth.
    q.retry_us = q.retry_us * 2 > kLongestRetryUs ? kLongestRetryUs : q.retry_us * 2;
  }
}

}  // namespace kernel::net
