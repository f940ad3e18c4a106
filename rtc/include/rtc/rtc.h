#pragma once

// The whole public API of the rtc library.
#include "rtc/common.h"
#include "rtc/configuration.h"
#include "rtc/global.h"
#include "rtc/websocket.h"
#include "rtc/websocketserver.h"
