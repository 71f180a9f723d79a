// The seven figures. Each runs the library and its raw baseline by turns in
// this process and adds its rows to the report.
#pragma once

#include "harness/report.h"

namespace bench {

constexpr int kRequestSize = 12;  // the request frames of every figure
constexpr int kAckSize = 8;       // the automatic acknowledgement

void figureRoundTrip(const Options& options, Report& report);       // P1
void figureDeliveryLoad(const Options& options, Report& report);    // P2
void figureLogFlush(const Options& options, Report& report);        // P2, the log flushed on the pass
void figureAllocations(const Options& options, Report& report);     // P3
void figurePeerCount(const Options& options, Report& report);       // P4
void figureSerial(const Options& options, Report& report);          // P5
void figureCallerCost(const Options& options, Report& report);      // P6
void figureRetrySchedule(const Options& options, Report& report);   // P7
void figureInFlightCurve(const Options& options, Report& report);   // C1: frames/s against frames in flight
void figurePeerCurve(const Options& options, Report& report);       // C2: cost per frame against peers

}  // namespace bench
