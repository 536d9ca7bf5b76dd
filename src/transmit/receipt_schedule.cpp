// The hourly loop: refresh the configuration, send, sleep an hour on the clock, again.
#include "core/log.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {

void Transmission::StartReceiptSchedule() {
  schedule_ = std::jthread([this](std::stop_token stop) { RunSchedule(stop); });
}

void Transmission::StopReceiptSchedule() {
  // A loop never started, or already joined by an earlier call, leaves no thread to join, so a
  // repeated call does nothing.
  if (!schedule_.joinable()) return;
  schedule_.request_stop();
  schedule_.join();
}

void Transmission::RunSchedule(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A failed refresh is only logged and does not hold back the pass.
    if (auto refreshed = p_.setup.UpdateConfig(); !refreshed)
      log::Error("Update Config error: {}", refreshed.error().message);
    if (auto sent = SendReceipts(); !sent) {
      log::Error("schedule error: {}", sent.error().message);
    } else {
      log::Info("receipts sending process is successfully finished.");
    }
    // False means a stop request ended the sleep, so no further pass starts.
    if (!p_.clock.SleepUntil(p_.clock.Now() + kScheduleInterval, stop)) return;
  }
}

}  // namespace kvitra::transmit
