// Building one viewer session: its peer connection with the leg's ICE configuration, the
// peer-connection handlers, the media tracks and data channels, and the offer.
#pragma once

#include <rtc/peerconnection.h>
#include <rtc/websocket.h>

#include <memory>
#include <string>

#include "streamer/client.h"

// Re-reads the SDP file, builds the session on the local (isLocal) or remote configuration
// and sets the local description, which starts the offer and ICE gathering. The client is not
// registered. Runs on the "Main" worker; passes on every exception.
std::shared_ptr<Client> createClient(std::weak_ptr<rtc::WebSocket> ws, const std::string& id,
                                     bool isLocal);
// The state-change handler (Disconnected, Failed and Closed queue the id's removal on "Main")
// and the offer handler. Neither holds pc or the session strongly.
void setupPeerConnectionCallbacks(std::shared_ptr<rtc::PeerConnection> pc,
                                  std::weak_ptr<rtc::WebSocket> ws, std::string id);
// The media tracks when the SDP has video, then the data channels "joystick", "telemetry"
// and "bitrate" in every case.
void setupClientCallbacks(std::shared_ptr<Client> client, std::string id);
