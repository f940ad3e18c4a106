// a=candidate of the SDP parser (RFC 8839 5.1).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace sdptransform::detail {

// "<foundation> <component> <transport> <priority> <address> <port> typ <type> [<name> <value>]*"
// as {"foundation", "component", "transport", "priority", "ip", "port", "type", ...} with the
// extensions raddr, rport, tcptype, generation, network-id, network-cost and ufrag; other
// extensions are dropped. Nothing when the fixed part lacks its form.
std::optional<nlohmann::json> parseCandidate(std::string_view value);

}  // namespace sdptransform::detail
