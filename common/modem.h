// The modem's identity: its IMEI, obtained when the object is made. A failure gives IMEI 0
// and one error line; no constructor throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_lock.h"

class ModemCtlI {
public:
    virtual ~ModemCtlI();
    virtual void setIMEI(uint64_t value);
    virtual uint64_t getIMEI() const;

protected:
    uint64_t imei = 0;
};

// The IMEI from a file that holds it in decimal (whitespace around it ignored, 1 to 15
// digits). The file is read under its FileLock ("<path>.lock"), which the object holds
// until it is destroyed; the lock is empty when it could not be taken.
class DummyModemCtl : public ModemCtlI {
public:
    explicit DummyModemCtl(const std::string& path);
    ~DummyModemCtl() override;

private:
    std::optional<FileLock> lock_;
};

// The IMEI of a QMI modem ("/dev/cdc-wdm0"), through the DMS "Get IDs" request (libqmi-glib,
// through qmi-proxy so that a running ModemManager keeps its access). Takes at most about
// 10 s, whatever the modem does.
class QMIDeviceCtl : public ModemCtlI {
public:
    explicit QMIDeviceCtl(const std::string& device);
};

// A decimal IMEI as a number: 1 to 15 digits, surrounding whitespace ignored; nothing for
// any other text.
std::optional<uint64_t> parseImei(std::string_view text);
