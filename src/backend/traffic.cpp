/*
 * Turns the core's cumulative byte counters into Mbps rates rounded to hundredths, generates the
 * simulated sine-wave rates, and packs rates and ping into the traffic event's JSON.
 */
#include "backend/traffic.h"

#include <algorithm>
#include <cmath>

namespace lodestel::backend {

namespace {

constexpr double kSimPhaseStep = 0.45;
constexpr double kSimRxBase = 18.4, kSimRxBaseLowData = 3.2, kSimRxAmp = 4.5, kSimRxMin = 0.2;
constexpr double kSimTxBase = 4.6, kSimTxBaseLowData = 0.9, kSimTxAmp = 1.3, kSimTxMin = 0.1;
constexpr double kSimTxFreq = 0.8;

double RateOf(std::int64_t prev, std::int64_t now, double seconds) {
  // A total that is no larger than before yields 0 rather than a negative rate.
  if (now <= prev) return 0;  // a restarted core counts from zero again
  // For example, 2,500,000 bytes over 1 s gives 20,000,000 bits, which is 20 Mbps. Over 4 s it
  // gives 5 Mbps.
  return RoundRate(static_cast<double>(now - prev) * 8 / 1e6 / seconds);
}

}  // namespace

// For example, 0.125 becomes 12.5, rounds to 13, and gives 0.13.
double RoundRate(double mbps) { return std::round(mbps * 100) / 100; }

TrafficRates TrafficMeter::Observe(std::int64_t download_total, std::int64_t upload_total,
                                   double seconds_since_previous) {
  TrafficRates r;
  if (has_prev_) {
    // Gaps shorter than a second count as one second, so a short interval never inflates the rate.
    double s = std::max(1.0, seconds_since_previous);
    r.rx_mbps = RateOf(prev_down_, download_total, s);
    r.tx_mbps = RateOf(prev_up_, upload_total, s);
  }
  // The first reading only records the totals and returns 0/0.
  has_prev_ = true;
  prev_down_ = download_total;
  prev_up_ = upload_total;
  return r;
}

TrafficRates SimulatedTraffic::Next(bool low_data) {
  phase_ += kSimPhaseStep;
  double rx_base = low_data ? kSimRxBaseLowData : kSimRxBase;
  double tx_base = low_data ? kSimTxBaseLowData : kSimTxBase;
  TrafficRates r;
  // After the first call the phase is 0.45, giving rx = 18.4 + 4.5 × sin 0.45 ≈ 20.36. In low-data
  // mode the base is 3.2, and the wave can dip below zero, which is why the floor of 0.2 applies.
  r.rx_mbps = std::max(kSimRxMin, RoundRate(rx_base + kSimRxAmp * std::sin(phase_)));
  r.tx_mbps = std::max(kSimTxMin, RoundRate(tx_base + kSimTxAmp * std::cos(kSimTxFreq * phase_)));
  return r;
}

ordered_json TrafficEventJson(const TrafficRates& r, int ping_ms, std::int64_t ts_unix_ms) {
  ordered_json j;
  j["rxMbps"] = r.rx_mbps;
  j["txMbps"] = r.tx_mbps;
  // Byte rates are derived from the rounded Mbps at 125,000 bytes/s per Mbps.
  j["pingMs"] = std::max(kTrafficMinPingMs, ping_ms);
  j["rxBytesPerSec"] = r.rx_mbps * kBytesPerMbit;
  j["txBytesPerSec"] = r.tx_mbps * kBytesPerMbit;
  j["ts"] = ts_unix_ms;
  return j;
}

}  // namespace lodestel::backend
