#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtc/peerconnection.h"
#include "ws_test_support.h"

// Helpers of the peer-connection tests: callback logs, the streamer's three channels, the
// aiortc answerer, and what the process holds (threads, descriptors, heap).
namespace pc_test {

using namespace std::chrono_literals;
using rtc_test::LineLog;

// "state <text>" and "gathering <text>" for each callback, as the stream output writes them.
std::shared_ptr<LineLog> attachLog(rtc::PeerConnection& pc);
// "open", "closed", "text <text>", "binary <hex>".
std::shared_ptr<LineLog> attachLog(rtc::DataChannel& channel);

// "joystick", "telemetry", "bitrate": unordered, no retransmissions, as the streamer opens them.
std::vector<std::shared_ptr<rtc::DataChannel>> openStreamerChannels(rtc::PeerConnection& pc);

// setLocalDescription, then the offer once gathering is complete (nothing after timeout).
std::optional<rtc::Description> makeOffer(rtc::PeerConnection& pc,
                                          std::chrono::milliseconds timeout = 10s);

// True when the test runs in the network namespace of scripts/run_in_netns.
bool inNetworkNamespace();

// The aiortc answerer (peers/dc_answerer.py).
class Answerer {
public:
    Answerer();
    rtc_test::PeerProcess& process() { return process_; }
    LineLog& out() { return process_.out(); }
    // Sends the offer; the answer's SDP text, or "" when none came in time.
    std::string answer(const rtc::Description& offer, std::chrono::milliseconds timeout = 20s);
    void command(const std::string& json);

private:
    rtc_test::PeerProcess process_;
};

// The SDP text with every line that starts with prefix replaced by replacement ("" drops it).
std::string replaceLines(const std::string& sdp, const std::string& prefix,
                         const std::string& replacement);

// What the process holds right now.
size_t threadCount();
size_t openDescriptors();
size_t heapInUse();  // bytes the allocator has handed out

}  // namespace pc_test
