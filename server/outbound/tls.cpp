/*
 * Sets up OpenSSL for outgoing connections in two stages: a context filled once with trust anchors
 * and protocol rules, then per-connection settings for the expected host. The host must be pinned
 * before the handshake, which checks the certificate against it. When the handshake fails, the
 * stored verification result supplies the reason.
 */
#include "server/outbound/tls.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/outbound/ca_bundle.h"

namespace server::outbound {

namespace asio = boost::asio;

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_client_tls_context(
    std::string_view extra_ca_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  if (ec) return std::unexpected("cannot set TLS options: " + ec.message());
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected(std::string("cannot set the lowest TLS version"));
  }
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return std::unexpected("cannot require peer verification: " + ec.message());

  const std::string_view bundle = embedded_ca_bundle();
  context->add_certificate_authority(asio::buffer(bundle.data(), bundle.size()), ec);
  if (ec) return std::unexpected("cannot read the embedded CA bundle: " + ec.message());
  if (!extra_ca_pem.empty()) {
    // Adds to the trust store, so the embedded certificates stay trusted beside these.
    context->add_certificate_authority(asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()), ec);
    if (ec) return std::unexpected("cannot read the added CA certificate: " + ec.message());
  }
  return context;
}

bool pin_peer_host(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // "*.example.com" matches one whole label, never part of one.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both calls are needed: the first sets the name to check in the certificate, the second the
  // name sent to the server.
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::string handshake_failure_reason(const SSL* ssl, std::string_view fallback) {
  const long verdict = SSL_get_verify_result(ssl);
  // OpenSSL also reports X509_V_OK when the peer presented no certificate, so a connection that
  // broke off early gets the fallback.
  if (verdict != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  return std::string(fallback);
}

}  // namespace server::outbound
