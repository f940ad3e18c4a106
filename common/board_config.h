// The board configuration: which devices this board has and where they are.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Where the bind button is read: a sysfs-style value file, or a libgpiod line.
struct GpioConfig {
    std::string valueFile;  // "bind_button"."value_file"; empty when chip/line are used
    std::string chip;       // "bind_button"."chip", e.g. "gpiochip0"
    int line = -1;          // "bind_button"."line"
};

struct BoardConfig {
    std::string mavlinkUart = "/dev/ttyS1";    // "board"."mavlink_uart"
    std::string crsfUart;                      // "board"."crsf_uart"; empty: no CRSF port
    std::string led = "/dev/i2c-1:0x62";       // "board"."led": I2C bus device and address
    std::optional<GpioConfig> bindButton;      // "board"."bind_button"; absent: no button
    int modem = 0;                             // "board"."modem"; not 0 selects the dummy modem
    std::string dummyModem = "/etc/yovapp/imei";   // "board"."dummy_modem": file with the IMEI
    std::string qmiDevice = "/dev/cdc-wdm0";   // "board"."qmi_device"
};

// systemd units behind the service codes ("services").
struct ServicesConfig {
    std::vector<std::string> cameras = {"camera.service"};  // "services"."cameras"
    std::map<int, std::string> units = {{4, "velcast.service"},
                                        {4096, "camera-watchdog.service"}};
};
