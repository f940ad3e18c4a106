// Building a viewer session: its channels and offer, the offer sent back on the socket of the
// "request" (keys "id", "sdp", "type"), the offer callback's weak references, and the removal
// of a session whose peer connection closes. Real peer connections, no remote peer.
#include "streamer/client_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "streamer/process_objects.h"
#include "streamer/signaling_client.h"
#include "tests/unit/streamer/signaling_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using nlohmann::json;
using signaling_test::eventually;
using signaling_test::SignalingServer;
using GatheringState = rtc::PeerConnection::GatheringState;
using yovapp::level;

std::set<std::string> labels(const Client& client) {
    std::set<std::string> found;
    for (const auto& [label, channel] : client.dataChannels) {
        EXPECT_EQ(channel->label(), label);
        EXPECT_TRUE(channel->reliability().unordered) << label;
        EXPECT_EQ(channel->reliability().maxRetransmits, std::optional<unsigned>(0)) << label;
        EXPECT_FALSE(channel->reliability().maxPacketLifeTime) << label;
        found.insert(label);
    }
    return found;
}

// A peer connection whose offer is complete.
std::shared_ptr<rtc::PeerConnection> gatheredPeerConnection() {
    auto pc = std::make_shared<rtc::PeerConnection>();
    pc->createDataChannel("c");
    pc->setLocalDescription();
    EXPECT_TRUE(eventually([&] { return pc->gatheringState() == GatheringState::Complete; }));
    return pc;
}

TEST(CreateClient, WithoutVideoTheSessionHasTheThreeChannelsAndAnOffer) {
    LogCapture log;
    for (const bool isLocal : {false, true}) {
        const auto client = createClient({}, "s", isLocal);
        ASSERT_TRUE(client);
        EXPECT_EQ(labels(*client), (std::set<std::string>{"joystick", "telemetry", "bitrate"}));
        EXPECT_FALSE(client->video);
        EXPECT_FALSE(client->audio);
        EXPECT_EQ(client->getState(), Client::State::Waiting);
        const auto offer = client->peerConnection->localDescription();
        ASSERT_TRUE(offer) << "setLocalDescription was called";
        EXPECT_EQ(offer->type(), rtc::Description::Type::Offer);
        EXPECT_TRUE(offer->application());
        EXPECT_EQ(client->peerConnection.use_count(), 1) << "no handler holds the peer connection";
    }
    EXPECT_EQ(log.count("Create remote Peer Connection"), 1u);
    EXPECT_EQ(log.count("Create local Peer Connection"), 1u);
    EXPECT_TRUE(clientRegistry.empty()) << "createClient registers nothing";
}

TEST(SessionOffer, GoesBackOnTheRequestsSocketWithKeysIdSdpType) {
    SignalingServer server;
    LogCapture log;
    auto leg = std::make_shared<rtc::WebSocket>();
    setupWsClientCallbacks(leg, false);
    leg->open(server.url());
    auto peer = server.connection();
    ASSERT_TRUE(peer);
    peer->send(std::string(R"({"type": "request", "id": "v1"})"));

    const auto text = server.nextText();
    ASSERT_TRUE(text) << "no offer came";
    EXPECT_EQ(text->rfind(R"({"id":"v1","sdp":"v=0\r\n)", 0), 0u) << *text;
    const std::string tail = R"(","type":"offer"})";
    ASSERT_GT(text->size(), tail.size());
    EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
    EXPECT_EQ(text->find(' ', text->find("\"type\"")), std::string::npos);

    std::shared_ptr<Client> client;
    clientRegistry.forEach([&](const std::string&, std::shared_ptr<Client> c) { client = c; });
    ASSERT_TRUE(client);
    EXPECT_EQ(json::parse(*text).at("sdp"),
              std::string(*client->peerConnection->localDescription()));
    EXPECT_EQ(log.count("PeerConnection: onGatheringStateChange -> 'complete'"), 1u);
    clientRegistry.erase("v1");
}

TEST(OfferCallback, SendsOnlyWhenCompleteAndWhileBothAreAlive) {
    SignalingServer server;
    LogCapture log;
    auto socket = signaling_test::openClient(server.url());
    ASSERT_TRUE(socket);
    auto pc = gatheredPeerConnection();

    OfferCallback{pc, "a", socket}(GatheringState::InProgress);
    OfferCallback{pc, "b", std::weak_ptr<rtc::WebSocket>()}(GatheringState::Complete);
    OfferCallback{std::weak_ptr<rtc::PeerConnection>(), "c", socket}(GatheringState::Complete);
    OfferCallback{pc, "d", socket}(GatheringState::Complete);

    const auto text = server.nextText();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text).at("id"), "d") << "only the last callback sent";
    EXPECT_EQ(log.at(level::debug),
              (std::vector<std::string>{"PeerConnection: onGatheringStateChange -> 'in-progress'",
                                        "PeerConnection: onGatheringStateChange -> 'complete'",
                                        "PeerConnection: onGatheringStateChange -> 'complete'",
                                        "PeerConnection: onGatheringStateChange -> 'complete'"}));
    EXPECT_TRUE(log.at(level::error).empty());
}

TEST(OfferCallback, ASocketThatClosedMeanwhileCostsOneErrorLine) {
    SignalingServer server;
    LogCapture log;
    auto socket = signaling_test::openClient(server.url());
    ASSERT_TRUE(socket);
    server.connection()->close();
    ASSERT_TRUE(eventually([&] { return socket->isClosed(); }));
    OfferCallback{gatheredPeerConnection(), "a", socket}(GatheringState::Complete);
    EXPECT_EQ(log.at(level::error).size(), 1u);
}

TEST(SessionRemoval, APeerConnectionThatClosesRemovesItsSession) {
    LogCapture log;
    handleSignalingMessage(json{{"id", "gone"}, {"type", "request"}}, {}, false);
    std::shared_ptr<rtc::PeerConnection> pc;
    clientRegistry.forEach(
        [&](const std::string&, std::shared_ptr<Client> c) { pc = c->peerConnection; });
    ASSERT_TRUE(pc);
    pc->close();
    EXPECT_TRUE(eventually([] { return clientRegistry.empty(); }));
    EXPECT_EQ(log.count("PeerConnection: onStateChange -> 'closed'"), 1u);
}

}  // namespace
