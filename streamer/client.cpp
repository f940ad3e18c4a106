#include "streamer/client.h"

#include <mutex>
#include <utility>

Client::Client(std::shared_ptr<rtc::PeerConnection> pc)
    : peerConnection(ownedPeerConnection), ownedPeerConnection(std::move(pc)) {}

void Client::setState(State value) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    state = value;
}

Client::State Client::getState() {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return state;
}

const char* clientStateText(Client::State state) {
    switch (state) {
        case Client::State::WaitingForVideo: return "WaitingForVideo";
        case Client::State::WaitingForAudio: return "WaitingForAudio";
        case Client::State::Ready: return "Ready";
        default: return "Waiting";
    }
}
