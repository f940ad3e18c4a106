// SDP text (RFC 8866, formerly RFC 4566) to a JSON object, in libsdptransform's layout.
//
// Session level: "version" (v=), "origin" {"username", "sessionId", "sessionVersion",
// "netType", "ipVer", "address"} (o=), "name" (s=), "description" (i=), "uri" (u=),
// "email" (e=), "phone" (p=), "connection" {"version", "ip"} (c=), "bandwidth"
// [{"type", "limit"}] (b=), "timing" {"start", "stop"} (t=), "repeats" (r=), "timezones" (z=),
// the attributes below and "media": one object per m= line, in order (always present).
//
// Media level: "type", "port", "numPorts" (only for "port/count"), "protocol", "payloads"
// (the formats as written), "rtp" and "fmtp" (always present, maybe empty), "description",
// "connection" and "bandwidth" of that medium, and its attributes.
//
// Attributes, wherever they appear: "rtp" [{"payload", "codec", "rate"?, "encoding"?}]
// (rtpmap), "fmtp" [{"payload", "config"}], "rtcpFb" [{"payload" (text, "*" allowed), "type",
// "subtype"?}], "rtcpFbTrrInt" [{"payload", "value"}], "ext" [{"value", "direction"?, "uri",
// "config"?}] (extmap), "candidates" [{"foundation", "component", "transport", "priority",
// "ip", "port", "type", "raddr"?, "rport"?, "tcptype"?, "generation"?, "network-id"?,
// "network-cost"?, "ufrag"?}], "ssrcs" [{"id", "attribute", "value"?}], "ssrcGroups"
// [{"semantics", "ssrcs"}], "groups" [{"type", "mids"}], "msidSemantic" {"semantic",
// "token"?}, "fingerprint" {"type", "hash"}, "rtcp" {"port", "netType"?, "ipVer"?,
// "address"?}, "sctpmap" {"sctpmapNumber", "app", "maxMessageSize"?}, "mid", "msid",
// "iceUfrag", "icePwd", "iceOptions", "setup", "connectionType", "control", "label",
// "direction" (sendrecv, sendonly, recvonly, inactive), "ptime", "maxptime", "framerate",
// "sctpPort", "maxMessageSize", and the flags "rtcpMux", "rtcpRsize", "endOfCandidates",
// "iceLite", "extmapAllowMixed", "bundleOnly" (each holding the attribute's name).
// Any other attribute, and a known one whose value does not have its form, goes to "invalid"
// [{"value": "<the line without a=>"}] of its level. List keys exist only when they have an
// entry (apart from "rtp", "fmtp" and "media"); a single-valued key given twice keeps the last.
//
// Types: integers are JSON numbers ("sessionId" and "sessionVersion" fall back to the text
// when they are not decimal numbers below 2^64); "ptime", "maxptime" and "framerate" are
// integers, or floating-point numbers when written with a fraction; everything else is a
// string as written (the values of s=, i=, u=, e=, p=, r= and z= without the blanks around
// them, so "s= " gives ""). A c= address keeps any "/ttl" suffix.
//
// Lines end with CRLF, LF or CR; blank lines are skipped; a leading UTF-8 byte order mark is
// skipped. Lines of an unknown lowercase type letter (k= among them) are ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sdptransform {

// Parses one session description. Throws std::invalid_argument, whose text names the line,
// when the text is not SDP: it is empty or blank, the first line is not "v=<number>", a line is not
// "<lowercase letter>=<value>", the text holds a NUL byte, or an o=, c=, t=, b= or m= line
// does not have its RFC 8866 form (an m= line needs "<media> <port> <proto> <fmt> ...").
nlohmann::json parse(const std::string& sdp);

}  // namespace sdptransform
