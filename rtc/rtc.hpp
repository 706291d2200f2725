#pragma once
// The whole public API of the rtc library.
#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/websocket.hpp"
