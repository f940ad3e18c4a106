// CRSF byte-stream parser: address, frame_size, type, payload, crc (CRC-8/DVB-S2 over type
// and payload); resynchronises one byte further after anything that is not a valid frame.
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "common/crsf.h"
#include "common/logger.h"

void CrsfParser::setOnReadyCallback(OnReadyCallback callback) { onReady_ = std::move(callback); }

void CrsfParser::parse(const uint8_t* data, size_t length) {
    if (data == nullptr) return;
    while (length > 0) {
        // extractFrames leaves fewer than CRSF_FRAME_SIZE_MAX bytes, so there is room.
        const size_t take = std::min(length, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, data, take);
        used_ += take;
        data += take;
        length -= take;
        extractFrames();
    }
}

// Hands over every complete valid frame at the front of the buffer; stops at an incomplete
// candidate. Afterwards the buffer holds less than a whole frame.
void CrsfParser::extractFrames() {
    while (used_ > 0) {
        size_t start = 0;
        while (start < used_ && !crsf_is_device_address(buffer_[start])) ++start;
        drop(start);
        if (used_ < 2) return;
        const uint8_t frameSize = buffer_[1];
        if (frameSize < CRSF_FRAME_LENGTH_MIN || frameSize > CRSF_FRAME_LENGTH_MAX) {
            drop(1);
            continue;
        }
        const size_t total = static_cast<size_t>(frameSize) + 2;
        if (used_ < total) return;
        if (crsf_crc8(buffer_ + 2, frameSize - 1) != buffer_[total - 1]) {
            ++crcErrors_;
            drop(1);
            continue;
        }
        deliver(reinterpret_cast<const crsf_header_s*>(buffer_));
        drop(total);
    }
}

void CrsfParser::deliver(const crsf_header_s* frame) {
    ++frames_;
    if (!onReady_) return;
    try {
        onReady_(frame);
    } catch (const std::exception& e) {
        yovapp::Logger::log(yovapp::level::error, "CrsfParser ready callback failed: %s", e.what());
    } catch (...) {
        yovapp::Logger::log(yovapp::level::error, "CrsfParser ready callback failed");
    }
}

void CrsfParser::drop(size_t count) {
    if (count >= used_) {
        used_ = 0;
        return;
    }
    std::memmove(buffer_, buffer_ + count, used_ - count);
    used_ -= count;
}
