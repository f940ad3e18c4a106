// Cost of sending one 1200-byte RTP packet: libsrtp2 protection and one send on a loopback UDP
// socket, bare and behind the video track's handler chain (pass-through root, sender-report
// reporter, NACK responder); and the whole of Track::send on a connected video track, whose
// peer is the aiortc answerer of the media tests (run it as root under scripts/run_in_netns
// where the host has no other interface; without a peer that benchmark is skipped). Prints
// the ratios of the chained and the track sends to the bare one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "rtc/global.h"
#include "rtc/mediahandler.h"
#include "rtc/peerconnection.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"
#include "rtc/src/srtp_session.h"
#include "rtc/track.h"

extern char** environ;

namespace {

using rtc::impl::SrtpProfile;
using rtc::impl::SrtpSession;

constexpr size_t kPacketSize = 1200;  // the camera's -pkt_size
constexpr uint32_t kSsrc = 42;

// A receiver on 127.0.0.1 that drains its socket on a thread, and a sender connected to it.
class LoopbackPair {
  public:
    LoopbackPair() {
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (receiver_ < 0 || sender_ < 0 || bind(receiver_, generic, length) != 0 ||
            getsockname(receiver_, generic, &length) != 0 ||
            connect(sender_, generic, length) != 0) {
            throw std::runtime_error("loopback sockets");
        }
        drain_ = std::thread([this] {
            char buffer[2048];
            while (recv(receiver_, buffer, sizeof(buffer), 0) > 0) {
            }
        });
    }
    ~LoopbackPair() {
        shutdown(receiver_, SHUT_RDWR);  // ends the drain's recv
        drain_.join();
        close(receiver_);
        close(sender_);
    }
    void send(const rtc::binary& packet) const {
        if (::send(sender_, packet.data(), packet.size(), 0) < 0) {
            throw std::runtime_error("send failed");
        }
    }

  private:
    int receiver_ = -1;
    int sender_ = -1;
    std::thread drain_;
};

std::unique_ptr<SrtpSession> makeSession(SrtpProfile profile) {
    const rtc::binary material(rtc::impl::srtpKeyingMaterialSize(profile), std::byte{0x42});
    auto session = SrtpSession::create(profile, material.data(), material.size(), true);
    if (!session) throw std::runtime_error("SRTP session");
    return session;
}

rtc::binary makePacket() {
    rtc::binary packet(kPacketSize, std::byte{0x5A});
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    header->prepare();
    header->setPayloadType(96);
    header->setSsrc(kSsrc);
    return packet;
}

SrtpProfile profileOf(const benchmark::State& state) {
    return state.range(0) == 0 ? SrtpProfile::Aes128CmSha1_80 : SrtpProfile::AeadAes128Gcm;
}

void BM_ProtectSend(benchmark::State& state) {
    auto session = makeSession(profileOf(state));
    LoopbackPair sockets;
    rtc::binary packet = makePacket();
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    rtc::binary out;
    uint16_t seq = 0;
    for (auto _ : state) {
        header->setSeqNumber(seq++);
        if (!session->protectRtp(packet.data(), packet.size(), out)) state.SkipWithError("srtp");
        sockets.send(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_ChainProtectSend(benchmark::State& state) {
    auto session = makeSession(profileOf(state));
    LoopbackPair sockets;
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video-stream", 96, 90000);
    auto root = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    root->addToChain(reporter);
    root->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    rtc::binary packet = makePacket();
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    rtc::binary out;
    const rtc::message_callback sink = [&](rtc::Message message) {
        if (session->protectRtp(message.data.data(), message.data.size(), out)) sockets.send(out);
    };
    uint16_t seq = 0;
    for (auto _ : state) {
        header->setSeqNumber(seq++);
        // What a track's send does: the sample's bytes as a message, the chain, SRTP, the wire.
        rtc::message_vector messages;
        messages.emplace_back(packet);  // one copy, as the track makes of the sample's bytes
        root->outgoingChain(messages, sink);
        for (const rtc::Message& message : messages) {
            const bool ok =
                message.type == rtc::Message::Control
                    ? session->protectRtcp(message.data.data(), message.data.size(), out)
                    : session->protectRtp(message.data.data(), message.data.size(), out);
            if (!ok) state.SkipWithError("srtp");
            sockets.send(out);
        }
        if (seq % 50 == 0) reporter->setNeedsToReport();  // the streamer asks about once a second
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

// The chain alone, without SRTP or the socket, for the share of the chain in the send path.
void BM_ChainOnly(benchmark::State& state) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video-stream", 96, 90000);
    auto root = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    root->addToChain(reporter);
    root->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    rtc::binary packet = makePacket();
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    uint16_t seq = 0;
    for (auto _ : state) {
        header->setSeqNumber(seq++);
        rtc::message_vector messages;
        messages.emplace_back(packet);
        root->outgoingChain(messages, nullptr);
        benchmark::DoNotOptimize(messages.data());
        if (seq % 50 == 0) reporter->setNeedsToReport();
    }
}

// --- a connected track ---

// The media answerer as a child process: its standard input, and its output read line by line.
class Answerer {
  public:
    explicit Answerer(const std::string& script) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        signal(SIGPIPE, SIG_IGN);
        std::string python = "/usr/bin/python3", unbuffered = "-u", path = script,
                    quiet = "--quiet";
        char* argv[] = {python.data(), unbuffered.data(), path.data(), quiet.data(), nullptr};
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + script);
    }
    ~Answerer() {
        close(in_);  // the peer ends at the end of its input
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    void sendLine(const std::string& line) const {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the answerer");
        }
    }
    // The next line that starts with prefix; "" when none comes in time.
    std::string waitFor(const std::string& prefix, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof(buffer));
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
        return "";
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

std::string answererScript() {
    if (const char* path = std::getenv("RTC_BENCH_ANSWERER")) return path;
    const std::string self = __FILE__;  // .../bench/srtp_send_bench.cpp
    return self.substr(0, self.rfind("/bench/")) + "/tests/unit/rtc/peers/media_answerer.py";
}

// The streamer's video track, open towards aiortc.
struct ConnectedTrack {
    std::unique_ptr<Answerer> peer;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    std::atomic<bool> open{false};
    uint16_t seq = 0;  // goes on from run to run: SRTP refuses a sequence that goes back
};

std::unique_ptr<ConnectedTrack> connectTrack(std::string& why) {
    auto c = std::make_unique<ConnectedTrack>();
    c->peer = std::make_unique<Answerer>(answererScript());
    c->pc = std::make_shared<rtc::PeerConnection>();
    rtc::Description::Video media("video-stream", rtc::Description::Direction::SendOnly);
    media.addVideoCodec(102, "H264", "profile-level-id=42e01f;packetization-mode=1");
    media.addSSRC(kSsrc, "video-stream", "stream0", "video-stream");
    c->track = c->pc->addTrack(media);
    c->config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video-stream", 102, 90000);
    auto root = std::make_shared<rtc::MediaHandler>();
    c->reporter = std::make_shared<rtc::RtcpSrReporter>(c->config);
    root->addToChain(c->reporter);
    root->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    c->track->setMediaHandler(root);
    ConnectedTrack* raw = c.get();
    c->track->onOpen([raw] { raw->open = true; });
    c->pc->setLocalDescription();
    auto waitUntil = [](const auto& cond, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!cond() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    };
    using Gathering = rtc::PeerConnection::GatheringState;
    if (!waitUntil([&] { return c->pc->gatheringState() == Gathering::Complete; },
                   std::chrono::seconds(10))) {
        why = "no offer";
        return nullptr;
    }
    const std::string offer = std::string(*c->pc->localDescription());
    c->peer->sendLine(nlohmann::json{{"sdp", offer}}.dump());
    const std::string answer = c->peer->waitFor("ANSWER ", std::chrono::seconds(20));
    if (answer.empty()) {
        why = "no answer from aiortc (python3-aiortc installed?)";
        return nullptr;
    }
    c->pc->setRemoteDescription(
        rtc::Description(nlohmann::json::parse(answer.substr(7)).get<std::string>(), "answer"));
    if (!waitUntil([&] { return c->open.load(); }, std::chrono::seconds(20))) {
        why = "the track did not open (no usable address? run under scripts/run_in_netns)";
        return nullptr;
    }
    return c;
}

std::unique_ptr<ConnectedTrack> connected;  // made by the first run of BM_TrackSend
std::string connectFailure;

// What the streamer does per video sample: stamp the configuration, send a copy of the camera's
// packet on the track (the chain, SRTP, libnice, the wire).
void BM_TrackSend(benchmark::State& state) {
    if (!connected && connectFailure.empty()) {
        connected = connectTrack(connectFailure);
        if (!connected && connectFailure.empty()) connectFailure = "no connection";
    }
    if (!connected) {
        state.SkipWithError(connectFailure.c_str());
        return;
    }
    rtc::binary packet = makePacket();
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    header->setPayloadType(102);
    int64_t unsent = 0;
    for (auto _ : state) {
        const uint16_t seq = connected->seq++;
        header->setSeqNumber(seq);
        connected->config->timestamp += 3000;
        if (!connected->track->send(packet)) ++unsent;
        if (seq % 50 == 0) connected->reporter->setNeedsToReport();
    }
    if (unsent > 0) state.SkipWithError("Track::send failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

BENCHMARK(BM_ProtectSend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChainProtectSend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChainOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TrackSend)->Repetitions(5)->ReportAggregatesOnly(true);

// The console output, plus each benchmark's median time per packet for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
                medians[name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (std::getenv("RTC_BENCH_LOG")) rtc::InitLogger(rtc::LogLevel::Info);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* arg : {"0", "1"}) {
        const auto plain = reporter.medians.find(std::string("BM_ProtectSend/") + arg);
        const auto chain = reporter.medians.find(std::string("BM_ChainProtectSend/") + arg);
        if (plain == reporter.medians.end() || chain == reporter.medians.end()) continue;
        std::printf("%s: protect+send %.0f ns, chain+protect+send %.0f ns, ratio %.3f\n",
                    arg[0] == '0' ? "SRTP_AES128_CM_SHA1_80" : "SRTP_AEAD_AES_128_GCM",
                    plain->second, chain->second, chain->second / plain->second);
    }
    const auto chainOnly = reporter.medians.find("BM_ChainOnly");
    if (chainOnly != reporter.medians.end()) {
        std::printf("handler chain alone: %.0f ns per packet\n", chainOnly->second);
    }
    // The track's peer (aiortc) takes only SRTP_AES128_CM_SHA1_80.
    const auto track = reporter.medians.find("BM_TrackSend");
    const auto bare = reporter.medians.find("BM_ProtectSend/0");
    if (track != reporter.medians.end() && bare != reporter.medians.end()) {
        std::printf("Track::send %.0f ns, ratio to protect+send (AES-CM) %.3f\n", track->second,
                    track->second / bare->second);
    } else {
        std::printf("Track::send not measured: %s\n", connectFailure.c_str());
    }
    connected.reset();
    benchmark::Shutdown();
    return 0;
}
