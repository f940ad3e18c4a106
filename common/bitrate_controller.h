// The adaptive-bitrate controller: turns the viewers' bandwidth reports into one camera
// bitrate per window and hands each result to a callback, on the controller's own thread.
//
// Reports. `available` is a viewer's estimate of its available bandwidth and `incoming` the
// bitrate it actually receives, both in kbit/s as the viewer sends them; the lead byte is
// kLeadByte. A report whose lead byte is not kLeadByte, or whose `available` is not positive,
// is ignored: it is only counted, and a window that ignored reports logs their number once
// at debug level. Other values, `incoming` of 0 or below included, are taken as they are.
//
// Windows. The controller's thread is started by the constructor. It closes a window every
// period (1000 ms unless given), counted from the thread's start. A window with at least one
// accepted report gives exactly one result; a window without any gives nothing.
//
// Computation, with A = the least `available` and I = the least `incoming` of the window (the
// weakest viewer governs), clamp() = limit to [kMinBitrateKbps, kMaxBitrateKbps], and all
// arithmetic in integers, truncating:
//   1. first result:           target = clamp(A)
//      A < target:             target = clamp(A)                                 (decrease)
//      otherwise:              target = clamp(min(A, target + max(target*5/100, 50)))
//   2. then, if I < target*80/100 (viewers get much less than is sent: congestion):
//                              target = clamp(max(I, kMinBitrateKbps))
//   3. result: lead kLeadByte, available = target, incoming = I.
// The target persists from window to window for the controller's lifetime.
//
// Callback. It runs on the controller's thread, never on a caller of addBitrate, and with no
// lock of the controller held, so it may call addBitrate (that report goes into the next
// window). An exception from it is logged at error level and the thread goes on.
//
// Destruction stops and joins the thread: reports of the unfinished window are dropped, a
// callback already running is waited for, and none is called after the destructor returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "bitrate records are the result's bytes as they lie in memory: little-endian");

class AdaptiveBitrateController {
public:
#pragma pack(push, 1)
    // One report or result as 9 packed bytes: lead byte, then two signed 32-bit kbit/s
    // values in host (little-endian) order.
    struct BitrateInfoData {
        std::uint8_t lead;
        std::int32_t available;
        std::int32_t incoming;
    };
#pragma pack(pop)
    static_assert(sizeof(BitrateInfoData) == 9, "BitrateInfoData is 9 packed bytes");
    static_assert(offsetof(BitrateInfoData, available) == 1, "available lies at byte 1");
    static_assert(offsetof(BitrateInfoData, incoming) == 5, "incoming lies at byte 5");

    // A report or result. Standard layout and trivially copyable, its first 9 bytes are its
    // BitrateInfoData, so a reader may copy them out as the record.
    class BitrateInfo {
    public:
        explicit BitrateInfo(const BitrateInfoData& data) noexcept : data_(data) {}
        const BitrateInfoData& data() const noexcept {
            static_assert(offsetof(BitrateInfo, data_) == 0, "the data lies at offset 0");
            return data_;
        }
        std::uint8_t lead() const noexcept { return data_.lead; }
        std::int32_t available() const noexcept { return data_.available; }
        std::int32_t incoming() const noexcept { return data_.incoming; }

    private:
        BitrateInfoData data_;
    };

    using Callback = std::function<void(const BitrateInfo&)>;

    static constexpr std::uint8_t kLeadByte = 1;
    static constexpr std::int32_t kMinBitrateKbps = 300;
    static constexpr std::int32_t kMaxBitrateKbps = 20000;
    static constexpr std::chrono::milliseconds kDefaultPeriod{1000};

    // Both start the thread. A period of 0 or below is replaced by kDefaultPeriod with a
    // warning. If the thread cannot be started, an error line is logged and the controller
    // accepts reports but gives no results.
    AdaptiveBitrateController();
    explicit AdaptiveBitrateController(std::chrono::milliseconds period);
    ~AdaptiveBitrateController();
    AdaptiveBitrateController(const AdaptiveBitrateController&) = delete;
    AdaptiveBitrateController& operator=(const AdaptiveBitrateController&) = delete;

    // Adds one report to the current window. Safe from any number of threads; holds the
    // controller's mutex only to update the window's minima.
    void addBitrate(const BitrateInfo& report);
    // Replaces the callback (an empty function means none); a callback already running
    // finishes first. Results of windows closed while there is none are dropped.
    void onCalculated(Callback callback);

    // For tests: closes the current window now, on the controller's thread, and waits until
    // its result, if any, has been handed to the callback. True if the window gave a result.
    // The timed windows keep their cadence. Must not be called from the callback.
    bool flushForTest();

private:
    struct Window {
        std::uint32_t accepted = 0;
        std::uint32_t ignored = 0;
        std::int32_t minAvailable = 0;
        std::int32_t minIncoming = 0;
    };

    void start();
    void run() noexcept;
    bool closeWindow(const Window& window, const std::shared_ptr<const Callback>& callback);
    std::int32_t nextTarget(std::int32_t available, std::int32_t incoming);
    static void deliver(const Callback& callback, const BitrateInfo& result) noexcept;

    const std::chrono::milliseconds period_;
    std::mutex mutex_;                 // guards every member below except target_ and thread_
    std::condition_variable wake_;     // the thread waits here for its deadline, a flush, stop
    std::condition_variable flushed_;  // flushForTest waits here
    Window window_;
    std::shared_ptr<const Callback> callback_;
    std::uint64_t flushRequested_ = 0;
    std::uint64_t flushServed_ = 0;
    bool lastFlushGaveResult_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::optional<std::int32_t> target_;  // touched only by the controller's thread
    std::thread thread_;
};

static_assert(std::is_standard_layout_v<AdaptiveBitrateController::BitrateInfo>,
              "BitrateInfo must be standard layout");
static_assert(std::is_trivially_copyable_v<AdaptiveBitrateController::BitrateInfo>,
              "BitrateInfo is copied out as bytes");
static_assert(sizeof(AdaptiveBitrateController::BitrateInfo) >= 9,
              "BitrateInfo holds at least the 9 record bytes");
