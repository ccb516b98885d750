#pragma once
// The DHCPv4 client, a socket of the stack on port 68. It discovers a
// server, requests the offered address, and once bound renews the lease at
// T1 (from the server that gave it), rebinds at T2 (from any server) and
// gives the address up when the lease ends, starting over. Every change of
// the configuration it holds is an event for the owner of the interface,
// who applies it (the client never changes the interface itself).
// Retransmissions back off from one second; the network lock guards it.

#include <cstddef>
#include <cstdint>

#include "kernel/net/dhcp.h"
#include "kernel/net/interface.h"
#include "kernel/net/socket_set.h"

namespace kernel::net {

struct DhcpConfig {
  Ipv4Address address;
  // From the subnet mask (the address's class without one); 255 for a mask
  // with holes, which no interface can take.
  uint8_t prefix = 0;
  bool has_router = false;
  Ipv4Address router;
  size_t dns_count = 0;
  Ipv4Address dns[kDhcpMaxDnsServers];
  friend bool operator==(const DhcpConfig&, const DhcpConfig&) = default;
};

enum class DhcpEventKind : uint8_t { None, Configured, Deconfigured };
struct DhcpEvent {
  DhcpEventKind kind = DhcpEventKind::None;
  DhcpConfig config;  // Configured: the new configuration
};

class DhcpClient : public Socket {
 public:
  enum class State : uint8_t { Discovering, Requesting, Bound, Renewing, Rebinding };

  static constexpr uint64_t kFirstRetryUs = 1'000'000;
  static constexpr uint64_t kLongestRetryUs = 16'000'000;
  static constexpr int kRequestTries = 4;  // then discover again
  static constexpr uint64_t kShortestLeaseUs = 2'000'000;
  // Retransmissions while renewing or rebinding: half the time left, within these.
  static constexpr uint64_t kRenewRetryMinUs = 1'000'000;
  static constexpr uint64_t kRenewRetryMaxUs = 60'000'000;

  DhcpClient(MacAddress mac, uint32_t seed);

  [[nodiscard]] State state() const { return state_; }
  // The next event, if any (configurations are reported when they change).
  [[nodiscard]] DhcpEvent poll_event();

  // The client's halves without the stack around them: a reply from a
  // server, the passing of time, and the message due now (its bytes at out,
  // room for kDhcpMessageCapacity, with where it goes and comes from; 0
  // when none is due). sent() says that the message left.
  void receive_message(Bytes message, uint64_t now_us);
  void advance(uint64_t now_us);
  [[nodiscard]] size_t message_due(uint64_t now_us, uint8_t* out, Ipv4Address* destination,
                                   Ipv4Address* source);
  void sent(uint64_t now_us);

  bool receive_udp(PollContext& context, const Ipv4Header& ip, const UdpDatagram& udp) override;
  void dispatch(PollContext& context) override;

 private:
  void enter(State state, uint64_t now_us);
  void bind_lease(const DhcpReply& reply, uint64_t now_us);
  void report(DhcpEventKind kind);

  MacAddress mac_;
  Random random_;
  State state_ = State::Discovering;
  uint32_t xid_ = 0;
  uint64_t send_at_ = 0;     // when the next (re)transmission is due
  uint64_t retry_us_ = 0;    // the wait after it
  int tries_ = 0;            // requests sent in Requesting
  Ipv4Address offered_;      // Requesting: the address asked for
  Ipv4Address server_;       // Requesting and after: the server chosen
  bool configured_ = false;  // a configuration was reported and not withdrawn
  DhcpConfig config_;
  uint64_t renew_at_ = 0;   // T1
  uint64_t rebind_at_ = 0;  // T2
  uint64_t expires_at_ = 0;
  bool event_pending_ = false;
  DhcpEvent event_;
};

}  // namespace kernel::net
