// One viewer session: its peer connection, media tracks, data channels and track-open state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/datachannel.h"
#include "rtc/peerconnection.h"
#include "streamer/client_track_data.h"

class Client {
public:
    // Track-open state; only Ready clients receive samples.
    enum class State : int {
        Waiting = 0,          // no track open yet
        WaitingForVideo = 1,  // audio open, video not
        WaitingForAudio = 2,  // video open, audio not
        Ready = 3,            // both open
    };

    explicit Client(std::shared_ptr<rtc::PeerConnection> pc);

    void setState(State value);
    State getState();

    // Creates a data channel on the session's peer connection with the handlers, and keeps it
    // under its label (a label already kept keeps its channel).
    void openDataChannel(const std::string& label, std::function<void()> onOpen,
                         std::function<void(std::vector<std::byte>)> onBinary,
                         std::function<void(std::string)> onText);

    // The members are declared in this order so that destruction releases the peer connection
    // first, then the data channels, then the audio and the video track data.
    const std::shared_ptr<rtc::PeerConnection>& peerConnection;  // bound to ownedPeerConnection
    std::optional<std::shared_ptr<ClientTrackData>> video;
    std::optional<std::shared_ptr<ClientTrackData>> audio;
    // Written only while the session is built, before it is registered; read without a lock.
    std::unordered_map<std::string, std::shared_ptr<rtc::DataChannel>> dataChannels;

private:
    std::shared_mutex mutex;  // guards state only
    State state = State::Waiting;
    std::shared_ptr<rtc::PeerConnection> ownedPeerConnection;
};

// "Waiting", "WaitingForVideo", "WaitingForAudio", "Ready"; "Waiting" for any other value.
const char* clientStateText(Client::State state);
