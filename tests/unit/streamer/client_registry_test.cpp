// The client registry: insert keeps the first client, erase releases, a throwing visitor
// ends the walk with one error line; the state texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "streamer/client_registry.h"
#include "tests/unit/support/log_capture.h"

namespace {

TEST(ClientRegistryTest, InsertKeepsTheRegisteredClient) {
    ClientRegistry registry;
    auto first = std::make_shared<Client>(nullptr);
    auto second = std::make_shared<Client>(nullptr);
    registry.insert("a", first);
    registry.insert("a", second);
    EXPECT_EQ(registry.count(), 1u);
    registry.forEach([&](const std::string&, std::shared_ptr<Client> c) { EXPECT_EQ(c, first); });
    EXPECT_EQ(second.use_count(), 1) << "the new reference was dropped";
}

TEST(ClientRegistryTest, EraseReleasesTheRegistrysReference) {
    ClientRegistry registry;
    std::weak_ptr<Client> weak;
    {
        auto client = std::make_shared<Client>(nullptr);
        weak = client;
        registry.insert("x", client);
    }
    EXPECT_FALSE(weak.expired());
    registry.erase("unknown");
    EXPECT_FALSE(registry.empty());
    registry.erase("x");
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(registry.empty());
}

TEST(ClientRegistryTest, AThrowingVisitorEndsTheWalkWithOneErrorLine) {
    LogCapture log;
    ClientRegistry registry;
    for (const char* id : {"1", "2", "3"}) registry.insert(id, std::make_shared<Client>(nullptr));
    int visited = 0;
    registry.forEach([&](const std::string&, std::shared_ptr<Client>) {
        if (++visited == 2) throw std::runtime_error("visitor failed 100%");
    });
    EXPECT_EQ(visited, 2);
    EXPECT_EQ(log.at(yovapp::level::error), std::vector<std::string>{"visitor failed 100%"});
    EXPECT_EQ(registry.count(), 3u);
}

TEST(ClientStateTest, TextsAndWaitingForAnyOtherValue) {
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "Waiting"}, {1, "WaitingForVideo"}, {2, "WaitingForAudio"},
                 {3, "Ready"},   {4, "Waiting"},         {-1, "Waiting"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(clientStateText(static_cast<Client::State>(c.value)), c.text) << c.value;
    }
    Client client(nullptr);
    EXPECT_EQ(client.getState(), Client::State::Waiting);
    client.setState(Client::State::Ready);
    EXPECT_EQ(client.getState(), Client::State::Ready);
}

}  // namespace
