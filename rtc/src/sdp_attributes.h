// The a= lines of the SDP parser: one rule per known attribute name.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sdptransform::detail {

// Applies one attribute (content: the line without "a=") to location, the session object or
// the current medium. An unknown attribute, or a known one whose value lacks its form, is
// appended to location["invalid"] as {"value": content}. Never throws on any content.
void applyAttribute(std::string_view content, nlohmann::json& location);

}  // namespace sdptransform::detail
