// ModemCtlI, DummyModemCtl (the IMEI from a file) and the IMEI text format.
#include "common/modem.h"

#include <exception>
#include <string>
#include <vector>

#include "common/logger.h"

namespace {

// How long DummyModemCtl waits for a writer of the IMEI file: 20 tries 50 ms apart.
constexpr int kLockTries = 20;
constexpr int kLockDelayMs = 50;
constexpr std::size_t kMaxImeiDigits = 15;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<uint64_t> parseImei(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxImeiDigits) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');  // 15 digits fit in 64 bits
    }
    return value;
}

ModemCtlI::~ModemCtlI() = default;

void ModemCtlI::setIMEI(uint64_t value) { imei = value; }

uint64_t ModemCtlI::getIMEI() const { return imei; }

DummyModemCtl::DummyModemCtl(const std::string& path) {
    std::string reason;
    try {
        lock_.emplace(path, kLockTries, kLockDelayMs);
        const std::vector<char> content = lock_->readFromFile();
        const std::optional<uint64_t> value =
            parseImei(std::string_view(content.data(), content.size()));
        if (value) {
            imei = *value;
            return;
        }
        reason = "not a decimal IMEI of 1 to 15 digits";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    yovapp::Logger::log(yovapp::level::error, "DummyModemCtl: no IMEI from '%s' (%s); IMEI 0",
                        path.c_str(), reason.c_str());
}

DummyModemCtl::~DummyModemCtl() { lock_.reset(); }
