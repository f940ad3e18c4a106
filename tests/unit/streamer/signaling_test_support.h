// Helpers of the signalling and session tests: a WebSocket server on 127.0.0.1 that keeps what
// its connections receive, a client connection to it, and a wait for the "Main" queue.
#pragma once

#include <rtc/websocket.h>
#include <rtc/websocketserver.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "streamer/process_objects.h"
#include "tests/unit/support/eventually.h"

namespace signaling_test {

using namespace std::chrono_literals;
using test_support::kWait;
using test_support::eventually;

// Returns once every job posted to "Main" before the call has run.
inline void drainMainQueue() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    mainQueue.post([done] { done->set_value(); });
    ran.wait();
}

// A plain WebSocket server on 127.0.0.1 (ephemeral port, no TLS) standing in for the
// signalling server: keeps every connection and the texts they receive, in order. Its
// callbacks hold the state weakly, so a connection that outlives the server does nothing.
class SignalingServer {
  public:
    SignalingServer() : state_(std::make_shared<State>()), server_(config()) {
        std::weak_ptr<State> weak = state_;
        server_.onClient([weak](std::shared_ptr<rtc::WebSocket> ws) {
            ws->onMessage([weak](rtc::message_variant message) {
                auto state = weak.lock();
                auto* text = std::get_if<std::string>(&message);
                if (state && text) state->addText(std::move(*text));
            });
            if (auto state = weak.lock()) state->addConnection(std::move(ws));
        });
    }
    ~SignalingServer() {
        server_.stop();
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (auto& ws : state_->connections) ws->close();
    }
    SignalingServer(const SignalingServer&) = delete;
    SignalingServer& operator=(const SignalingServer&) = delete;

    std::string url(const std::string& target = "/connect?token=secret") const {
        return "ws://127.0.0.1:" + std::to_string(server_.port()) + target;
    }

    // The n-th connection (from 0) once it is open; nullptr when none came in time.
    std::shared_ptr<rtc::WebSocket> connection(size_t n = 0) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, kWait, [&] { return state_->connections.size() > n; });
        if (state_->connections.size() <= n) return nullptr;
        auto ws = state_->connections[n];
        lock.unlock();
        return eventually([&] { return ws->isOpen(); }) ? ws : nullptr;
    }
    size_t connectionCount() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->connections.size();
    }

    // The next text received on any connection, in order; empty when none came in time.
    std::optional<std::string> nextText(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, timeout, [&] { return !state_->texts.empty(); });
        if (state_->texts.empty()) return std::nullopt;
        std::string text = std::move(state_->texts.front());
        state_->texts.pop_front();
        return text;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<rtc::WebSocket>> connections;
        std::deque<std::string> texts;

        void addConnection(std::shared_ptr<rtc::WebSocket> ws) {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(std::move(ws));
            changed.notify_all();
        }
        void addText(std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(std::move(text));
            changed.notify_all();
        }
    };

    static rtc::WebSocketServerConfiguration config() {
        rtc::WebSocketServerConfiguration c;
        c.port = 0;
        c.bindAddress = "127.0.0.1";
        return c;
    }

    std::shared_ptr<State> state_;
    rtc::WebSocketServer server_;
};

// A client connection to url, open; nullptr when it did not open in time.
inline std::shared_ptr<rtc::WebSocket> openClient(const std::string& url) {
    auto ws = std::make_shared<rtc::WebSocket>();
    ws->open(url);
    return eventually([&] { return ws->isOpen(); }) ? ws : nullptr;
}

}  // namespace signaling_test
