/*
 * Obtains and keeps a DHCP lease as a state machine driven by polling. dispatch lets advance apply
 * the deadlines, sends whatever message_due builds, and calls sent to time the next attempt.
 * Replies come in through receive_udp and receive_message, which move the state on; bind_lease
 * turns an acknowledgement into a configuration and its three deadlines. State changes go through
 * enter, and changes of configuration wait in one event slot for poll_event.
 */
#include "kernel/net/dhcp_client.h"

namespace kernel::net {

namespace {
constexpr uint64_t kSecondUs = 1'000'000;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kInfiniteLease = 0xffffffff;
constexpr uint32_t kLeaseWithoutTime = 3600;  // seconds, for an answer that names none

// The prefix of the address's class, for a lease without a subnet mask.
uint8_t classful_prefix(Ipv4Address a) {
  uint8_t first = a.octet(0);
  if (first < 128) return 8;
  if (first < 192) return 16;
  return 24;
}

uint64_t clamp(uint64_t v, uint64_t low, uint64_t high) { return v < low ? low : (v > high ? high : v); }
}  // namespace

// The seed fills the upper half of the generator's starting value; the fixed lower half keeps that
// value from being zero for any seed.
DhcpClient::DhcpClient(MacAddress mac, uint32_t seed)
    : Socket(SocketKind::Dhcp), mac_(mac), random_(uint64_t{seed} << 32 | 0x5bd1e995) {
  // Time 0 makes the first discover due at the first poll.
  enter(State::Discovering, 0);
}

// Makes the new state's first message due at once, except in Bound, which sends nothing. The new
// xid makes late replies to the previous state's messages fail the check in receive_message.
void DhcpClient::enter(State state, uint64_t now_us) {
  state_ = state;
  // A request answering an offer keeps the offer's transaction.
  if (state != State::Requesting) xid_ = random_.next();
  send_at_ = state == State::Bound ? kNever : now_us;
  retry_us_ = kFirstRetryUs;
  tries_ = 0;
}

// There is one slot, so an event not yet polled is replaced by the newer one. On Deconfigured,
// config_ has not been cleared and the event carries the lost configuration.
void DhcpClient::report(DhcpEventKind kind) {
  event_.kind = kind;
  event_.config = config_;
  event_pending_ = true;
}

DhcpEvent DhcpClient::poll_event() {
  if (!event_pending_) return DhcpEvent{};
  event_pending_ = false;
  return event_;
}

void DhcpClient::advance(uint64_t now_us) {
  switch (state_) {
    case State::Discovering:
      // Discovery has no deadline: it repeats, paced by send_at_, until an offer is accepted.
      return;
    case State::Requesting:
      // The last request went unanswered for its whole wait.
      if (tries_ >= kRequestTries && now_us >= send_at_) enter(State::Discovering, now_us);
      return;
    case State::Bound:
    case State::Renewing:
    case State::Rebinding:
      // Expiry is tested first, as it overrides the other deadlines. Otherwise a call moves one
      // step at most: a poll after rebind_at_ takes Bound to Renewing, and the next one to
      // Rebinding.
      if (now_us >= expires_at_) {
        configured_ = false;
        report(DhcpEventKind::Deconfigured);
        enter(State::Discovering, now_us);
      } else if (state_ == State::Bound && now_us >= renew_at_) {
        enter(State::Renewing, now_us);
      } else if (state_ == State::Renewing && now_us >= rebind_at_) {
        enter(State::Rebinding, now_us);
      }
      return;
  }
}

size_t DhcpClient::message_due(uint64_t now_us, uint8_t* out, Ipv4Address* destination, Ipv4Address* source) {
  if (state_ == State::Bound || now_us < send_at_) return 0;
  // Matters only if advance has not run for this time; it would already have gone back to
  // Discovering.
  if (state_ == State::Requesting && tries_ >= kRequestTries) return 0;
  DhcpRequestFields f;
  f.xid = xid_;
  f.client_mac = mac_;
  *destination = Ipv4Address::broadcast();
  *source = Ipv4Address{};
  switch (state_) {
    case State::Discovering:
      f.message_type = kDhcpDiscover;
      // The client has no address yet, so it asks for an answer it can receive without one.
      f.broadcast = true;
      break;
    case State::Requesting:
      f.message_type = kDhcpRequest;
      f.broadcast = true;
      f.requested_address = offered_;
      f.server_id = server_;
      break;
    case State::Renewing:
      // A renewal names its address in the client address field and leaves out the requested
      // address and server options. It goes only to the server that gave the lease, whereas
      // rebinding broadcasts to reach any server.
      f.message_type = kDhcpRequest;
      f.client_address = config_.address;
      *destination = server_;
      *source = config_.address;
      break;
    case State::Rebinding:
      f.message_type = kDhcpRequest;
      f.client_address = config_.address;
      *source = config_.address;
      break;
    case State::Bound:
      return 0;
  }
  return write_dhcp(out, f);
}

void DhcpClient::sent(uint64_t now_us) {
  switch (state_) {
    case State::Discovering:
    case State::Requesting:
      ++tries_;
      send_at_ = now_us + retry_us_;
      // Each wait is twice the one before, until kLongestRetryUs caps it.
      retry_us_ = retry_us_ * 2 > kLongestRetryUs ? kLongestRetryUs : retry_us_ * 2;
      return;
    case State::Renewing:
      // Half the time left before rebinding: with 800 s to go, the next try is 400 s away, unless
      // the limits shorten or lengthen that. Rebinding does the same against the expiry.
      send_at_ = now_us + clamp((rebind_at_ - now_us) / 2, kRenewRetryMinUs, kRenewRetryMaxUs);
      return;
    case State::Rebinding:
      send_at_ = now_us + clamp((expires_at_ - now_us) / 2, kRenewRetryMinUs, kRenewRetryMaxUs);
      return;
    case State::Bound:
      return;
  }
}

void DhcpClient::receive_message(Bytes message, uint64_t now_us) {
  DhcpReply reply;
  // Broadcast replies meant for other clients arrive here too, so both the transaction and the
  // hardware address must match.
  if (!parse_dhcp(message, &reply) || reply.xid != xid_ || !(reply.client_mac == mac_)) return;
  switch (state_) {
    case State::Discovering:
      // The first usable offer is taken. It must name its server, because the request that follows
      // has to say whose offer it accepts.
      if (reply.message_type != kDhcpOffer || !reply.has_server_id) return;
      if (reply.your_address.is_unspecified() || !reply.your_address.is_unicast()) return;
      offered_ = reply.your_address;
      server_ = reply.server_id;
      enter(State::Requesting, now_us);
      return;
    case State::Requesting:
      // A reply naming another server is ignored; one naming none is let through.
      if (reply.has_server_id && !(reply.server_id == server_)) return;
      if (reply.message_type == kDhcpAck) {
        bind_lease(reply, now_us);
      } else if (reply.message_type == kDhcpNak) {
        enter(State::Discovering, now_us);
      }
      return;
    case State::Renewing:
    case State::Rebinding:
      if (reply.message_type == kDhcpAck) {
        bind_lease(reply, now_us);
      } else if (reply.message_type == kDhcpNak) {
        // A configuration was in use here, so its loss is reported, unlike a refusal in
        // Requesting.
        configured_ = false;
        report(DhcpEventKind::Deconfigured);
        enter(State::Discovering, now_us);
      }
      return;
    case State::Bound:
      return;
  }
}

void DhcpClient::bind_lease(const DhcpReply& reply, uint64_t now_us) {
  // An acknowledgement without an address changes nothing, and the current state goes on retrying.
  if (reply.your_address.is_unspecified()) return;
  DhcpConfig config;
  config.address = reply.your_address;
  if (reply.has_subnet_mask) {
    int prefix = prefix_of_netmask(reply.subnet_mask);
    config.prefix = prefix < 0 ? 255 : static_cast<uint8_t>(prefix);
  } else {
    config.prefix = classful_prefix(reply.your_address);
  }
  config.has_router = reply.has_router;
  config.router = reply.router;
  config.dns_count = reply.dns_count;
  for (size_t i = 0; i < reply.dns_count; ++i) config.dns[i] = reply.dns[i];
  if (reply.has_server_id) server_ = reply.server_id;

  uint32_t lease = reply.has_lease_time ? reply.lease_time : kLeaseWithoutTime;
  enter(State::Bound, now_us);
  if (lease == kInfiniteLease) {
    renew_at_ = rebind_at_ = expires_at_ = kNever;
  } else {
    uint64_t lease_us = uint64_t{lease} * kSecondUs;
    if (lease_us < kShortestLeaseUs) lease_us = kShortestLeaseUs;
    // By default, renewal comes at half and rebinding at seven eighths of the lease: 86,400 s
    // gives 43,200 s and 75,600 s. The server's own times replace these only if they are shorter
    // than the lease.
    uint64_t t1 = lease_us / 2, t2 = lease_us / 8 * 7;
    if (reply.has_renewal_time && uint64_t{reply.renewal_time} * kSecondUs < lease_us) {
      t1 = uint64_t{reply.renewal_time} * kSecondUs;
    }
    if (reply.has_rebinding_time && uint64_t{reply.rebinding_time} * kSecondUs < lease_us) {
      t2 = uint64_t{reply.rebinding_time} * kSecondUs;
    }
    // Keeps rebinding from coming before renewal: in that same lease, a server's renewal time of
    // 80,000 s raises t2 from 75,600 s to 80,000 s.
    if (t2 < t1) t2 = t1;
    renew_at_ = now_us + t1;
    rebind_at_ = now_us + t2;
    expires_at_ = now_us + lease_us;
  }
  // Compared before config_ is overwritten. A renewal that brings the same configuration moves the
  // deadlines but reports no event.
  bool changed = !configured_ || !(config == config_);
  config_ = config;
  configured_ = true;
  if (changed) report(DhcpEventKind::Configured);
}

bool DhcpClient::receive_udp(PollContext& context, const Ipv4Header&, const UdpDatagram& udp) {
  // The ports alone decide whether the datagram is taken: true is returned even when
  // receive_message ignores the contents.
  if (udp.destination_port != kDhcpClientPort || udp.source_port != kDhcpServerPort) return false;
  receive_message(udp.payload, context.now_us);
  return true;
}

void DhcpClient::dispatch(PollContext& context) {
  advance(context.now_us);
  uint8_t message[kDhcpMessageCapacity];
  Ipv4Address destination, source;
  size_t size = message_due(context.now_us, message, &destination, &source);
  if (size == 0) return;
  SendResult r =
      context.send_udp(source, kDhcpClientPort, destination, kDhcpServerPort, Bytes{message, size});
  // Held up (the server's link address, a full device): tried again at the
  // next poll; anything else counts as sent, so retries keep their pace.
  if (r == SendResult::Pending || r == SendResult::Full) return;
  sent(context.now_us);
}

}  // namespace kernel::net
