// Ports and paths shared by both programs. They come from the parameter file's "defaults"
// (and "bind") sections; the file is loaded on first use, so these may be read during
// static construction.
#pragma once

#include <string>

namespace yovapp {

struct Defaults {
    static int ws_local_port();            // 8443: the local signalling relay
    static int mavlink_remote_port();      // 14550: the ground server's MAVLink port
    static int mavlink_proxy_port();       // 14600: the streamer's telemetry proxy
    static int rc_override_proxy_port();   // 14650: the daemon's raw RC input
    static int mavlink_local_port();       // 14700: the daemon's local MAVLink server
    static std::string rtsp_sdp_file();    // "/run/camera/video.sdp": the camera's SDP
    static std::string abr_file_lock();    // "/run/camera/bitrate": the bitrate record

    // The address a ServerUdp on `port` binds: "bind"."rc_override_proxy" for
    // rc_override_proxy_port, "bind"."mavlink_proxy" for mavlink_proxy_port,
    // "bind"."mavlink_local" for mavlink_local_port, "0.0.0.0" for any other port.
    static std::string bind_address_for_port(int port);
};

}  // namespace yovapp
