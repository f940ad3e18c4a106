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

void Client::openDataChannel(const std::string& label, std::function<void()> onOpen,
                             std::function<void(std::vector<std::byte>)> onBinary,
                             std::function<void(std::string)> onText) {
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;  // a lost message is not sent again
    std::shared_ptr<rtc::DataChannel> channel = peerConnection->createDataChannel(label, init);
    channel->onOpen(std::move(onOpen));
    channel->onMessage(std::move(onBinary), std::move(onText));
    dataChannels.emplace(label, std::move(channel));
}

const char* clientStateText(Client::State state) {
    switch (state) {
        case Client::State::WaitingForVideo: return "WaitingForVideo";
        case Client::State::WaitingForAudio: return "WaitingForAudio";
        case Client::State::Ready: return "Ready";
        default: return "Waiting";
    }
}
