#pragma once

// The TLS side of outbound calls: one client context holds the trust
// anchors and the protocol floor and is shared by every call (contexts are
// costly to fill, and OpenSSL lets many connections use one at once); each
// connection then pins the host name it must find in the certificate.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

namespace server::outbound {

// A client context that trusts the embedded bundle (ca_bundle.h), plus the
// certificates of `extra_ca_pem` when it is not empty (a test's own CA),
// refuses protocols older than TLS 1.2 and verifies the peer's chain. On
// failure, why the certificates could not be read.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(
    std::string_view extra_ca_pem = {});

// Prepares a connection to `host` (a name, or an IP literal without
// brackets): SNI names the host unless it is an IP address, which is never
// sent there, and the handshake fails unless the certificate is valid for
// that name or address. False when OpenSSL refused the settings.
[[nodiscard]] bool pin_peer_host(SSL* ssl, const std::string& host);

// Why a handshake on `ssl` failed, for the failure text: the certificate
// check's own reason when the peer's certificate was refused ("certificate
// has expired", "hostname mismatch"), else `fallback`.
[[nodiscard]] std::string handshake_failure_reason(const SSL* ssl, std::string_view fallback);

}  // namespace server::outbound
