#pragma once

// Certificates made for one test run: a CA of its own and server
// certificates it signs, so TLS is tested against a real chain without any
// file or key shipped in the repository.

#include <string>
#include <vector>

namespace server::outbound::testing {

struct KeyPair {
  std::string certificate_pem;
  std::string key_pem;
};

// A self-signed CA named `name`.
[[nodiscard]] KeyPair make_ca(const std::string& name);

// A server certificate signed by `ca`, valid for the subject alternative
// names in `names` ("DNS:localhost", "IP:127.0.0.1").
[[nodiscard]] KeyPair issue_server_certificate(const KeyPair& ca, const std::vector<std::string>& names);

}  // namespace server::outbound::testing
