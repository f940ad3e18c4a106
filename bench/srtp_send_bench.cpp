// Cost of sending one 1200-byte RTP packet: libsrtp2 protection and one send on a loopback UDP
// socket, bare and behind the video track's handler chain (pass-through root, sender-report
// reporter, NACK responder). Prints the ratio of the two per SRTP profile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "rtc/mediahandler.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"
#include "rtc/src/srtp_session.h"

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

BENCHMARK(BM_ProtectSend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChainProtectSend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChainOnly)->Repetitions(5)->ReportAggregatesOnly(true);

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
    benchmark::Shutdown();
    return 0;
}
