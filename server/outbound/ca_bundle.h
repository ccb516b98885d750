#pragma once

// The public root certificates outbound TLS trusts: Debian's
// ca-certificates bundle, embedded at build time, so the server (one static
// image on its own kernel, where there is no /etc/ssl) carries its trust
// anchors with it and every installation trusts the same roots.

#include <string_view>

namespace server::outbound {

// The bundle's PEM text. Valid for the life of the program.
[[nodiscard]] std::string_view embedded_ca_bundle();

}  // namespace server::outbound
