#pragma once

// The whole public API of the rtc library.
#include "rtc/common.h"
#include "rtc/configuration.h"
#include "rtc/global.h"
#include "rtc/mediahandler.h"
#include "rtc/message.h"
#include "rtc/rtcp.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"
#include "rtc/rtppacketizationconfig.h"
#include "rtc/rtppacketizer.h"
#include "rtc/websocket.h"
#include "rtc/websocketserver.h"
