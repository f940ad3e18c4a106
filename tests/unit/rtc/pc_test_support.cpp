#include "pc_test_support.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pc_test {
namespace {

size_t countEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::shared_ptr<LineLog> attachLog(rtc::PeerConnection& pc) {
    auto log = std::make_shared<LineLog>();
    pc.onStateChange([log](rtc::PeerConnection::State state) { log->add("state " + text(state)); });
    pc.onGatheringStateChange([log](rtc::PeerConnection::GatheringState state) {
        log->add("gathering " + text(state));
    });
    return log;
}

std::shared_ptr<LineLog> attachLog(rtc::DataChannel& channel) {
    auto log = std::make_shared<LineLog>();
    channel.onOpen([log] { log->add("open"); });
    channel.onClosed([log] { log->add("closed"); });
    channel.onMessage([log](rtc::binary data) { log->add("binary " + rtc_test::toHex(data)); },
                      [log](std::string data) { log->add("text " + data); });
    return log;
}

std::vector<std::shared_ptr<rtc::DataChannel>> openStreamerChannels(rtc::PeerConnection& pc) {
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    for (const char* label : {"joystick", "telemetry", "bitrate"}) {
        rtc::DataChannelInit init;
        init.reliability.unordered = true;
        init.reliability.maxRetransmits = 0;
        channels.push_back(pc.createDataChannel(label, init));
    }
    return channels;
}

std::optional<rtc::Description> makeOffer(rtc::PeerConnection& pc,
                                          std::chrono::milliseconds timeout) {
    pc.setLocalDescription();
    if (!rtc_test::eventually(
            [&] { return pc.gatheringState() == rtc::PeerConnection::GatheringState::Complete; },
            timeout)) {
        return std::nullopt;
    }
    return pc.localDescription();
}

bool inNetworkNamespace() { return std::getenv("RTC_TEST_NETNS") != nullptr; }

Answerer::Answerer() : process_("dc_answerer.py", {}) {}

std::string Answerer::answer(const rtc::Description& offer, std::chrono::milliseconds timeout) {
    process_.sendLine(nlohmann::json{{"sdp", std::string(offer)}}.dump());
    std::optional<std::string> line = out().waitFor("ANSWER ", timeout);
    if (!line) return "";
    return nlohmann::json::parse(line->substr(7)).get<std::string>();
}

void Answerer::command(const std::string& json) { process_.sendLine(json); }

std::string replaceLines(const std::string& sdp, const std::string& prefix,
                         const std::string& replacement) {
    std::string result;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) {
            if (replacement.empty()) continue;
            line = replacement;
        }
        result += line + "\r\n";
    }
    return result;
}

size_t threadCount() { return countEntries("/proc/self/task"); }

size_t openDescriptors() { return countEntries("/proc/self/fd"); }

size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace pc_test
