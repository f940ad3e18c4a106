// The one header through which our code includes the generated MAVLink C library (MAVLink 2,
// common message set): always `#include "common/mavlink.h"`, never the generated headers.
//
// It registers the daemon's custom dialect (common/brevox_messages.h) with the library
// through its message-entry hook: with MAVLINK_GET_MSG_ENTRY defined, the library leaves
// mavlink_get_msg_entry to us, and every lookup it makes (parser checksum and length checks,
// mavlink_get_crc_extra, ...) goes through the function below, which searches the generated
// table (MAVLINK_MESSAGE_CRCS) and then the custom one. No generated file is edited.
#pragma once

#include <mavlink_types.h>

#include <cstdint>
#include <iterator>

// Included before the pragma below, so that the custom dialect is built with every warning.
#include "common/brevox_messages.h"

// This header has the same name as the generated entry header, which it reaches with
// #include_next (a GNU extension that -Wpedantic reports), and the generated headers warn
// under -Wall: treat the rest of this file, and what it includes, as a system header.
#pragma GCC system_header

// Our lookup replaces the generated one. mavlink_helpers.h calls it without declaring it
// (protocol.h declares it only with MAVLINK_SEPARATE_HELPERS), so declare it before the
// library, static inline as the library's own MAVLINK_HELPER functions are.
#define MAVLINK_GET_MSG_ENTRY
static inline const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid);

#include_next <common/mavlink.h>

namespace brevox::detail {
// The generated message-entry table, sorted by id as the generated lookup requires.
inline constexpr mavlink_msg_entry_t kGeneratedEntries[] = MAVLINK_MESSAGE_CRCS;
static_assert(sortedById(kGeneratedEntries, std::size(kGeneratedEntries)),
              "the generated MAVLINK_MESSAGE_CRCS is not sorted by id");
static_assert(sharesNoId(kMessageEntries, std::size(kMessageEntries), kGeneratedEntries,
                         std::size(kGeneratedEntries)),
              "a custom message id is also defined by the generated dialect");
}  // namespace brevox::detail

// The entry (crc_extra, lengths, target offsets) of `msgid`: the generated dialect's, else
// the custom dialect's; nullptr for an id neither knows (the parser then drops the frame,
// since its checksum cannot be checked).
static inline const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid) {
    using brevox::detail::kGeneratedEntries;
    const mavlink_msg_entry_t* entry =
        brevox::findMsgEntry(kGeneratedEntries, std::size(kGeneratedEntries), msgid);
    if (entry != nullptr) return entry;
    return brevox::findMsgEntry(brevox::kMessageEntries, std::size(brevox::kMessageEntries), msgid);
}
