// CRSF device addresses: which bytes may start a frame, and the address of each CRSF mode.
#include "common/crsf.h"
#include "common/logger.h"

bool crsf_is_device_address(uint8_t byte) {
    switch (byte) {
        case CRSF_ADDRESS_BROADCAST:
        case CRSF_ADDRESS_USB:
        case CRSF_ADDRESS_BLUETOOTH:
        case CRSF_ADDRESS_TBS_CORE_PNP_PRO:
        case CRSF_ADDRESS_RESERVED1:
        case CRSF_ADDRESS_CURRENT_SENSOR:
        case CRSF_ADDRESS_GPS:
        case CRSF_ADDRESS_TBS_BLACKBOX:
        case CRSF_ADDRESS_FLIGHT_CONTROLLER:
        case CRSF_ADDRESS_RESERVED2:
        case CRSF_ADDRESS_RACE_TAG:
        case CRSF_ADDRESS_RADIO_TRANSMITTER:
        case CRSF_ADDRESS_CRSF_RECEIVER:
        case CRSF_ADDRESS_CRSF_TRANSMITTER:
            return true;
        default:
            return false;
    }
}

uint8_t CrsfSettings::modeToCrsfAddr(int mode) {
    switch (mode) {
        case 0:
            return CRSF_ADDRESS_FLIGHT_CONTROLLER;
        case 1:
            return CRSF_ADDRESS_CRSF_RECEIVER;
        case 2:
            return CRSF_ADDRESS_CRSF_TRANSMITTER;
        default:
            yovapp::Logger::log(yovapp::level::warning,
                                "Unknown CRSF mode %d, using the flight controller address 0x%02X",
                                mode, static_cast<unsigned>(CRSF_ADDRESS_FLIGHT_CONTROLLER));
            return CRSF_ADDRESS_FLIGHT_CONTROLLER;
    }
}
