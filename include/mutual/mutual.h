// Everything an application needs.
#pragma once

#include "mutual/critical_lock.h"
#include "mutual/custom_mutual.h"
#include "mutual/event_serial.h"
#include "mutual/event_udp.h"
#include "mutual/frame_description.h"
#include "mutual/kiv_mutual.h"
#include "mutual/log.h"
#include "mutual/metrics.h"
#include "mutual/message_window.h"
#include "mutual/packet.h"
#include "mutual/version.h"
