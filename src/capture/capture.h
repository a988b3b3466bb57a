#pragma once
// The capture operations: open the first recording device for the current
// sampling rate, keep one of the two capture blocks queued, and close it.
// The opening, the watch for an input that stops, the reconnections and the
// quiet retries are the CaptureSupervisor's (capture_supervisor.h), on the
// window's timings; the capture turns the failures of its first open into
// the window's boxes.
//
// All operations run on the user-interface thread. The device's notices reach
// that thread through the event loop; for each one the returned samples are
// copied into the block's buffer and then the notice handler runs (the block
// analysis, which queues the other block with QueueBlock).

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture_supervisor.h"
#include "capture/double_buffer.h"
#include "capture/input_watch.h"
#include "capture/wave_in.h"
#include "platform/dialogs.h"

namespace vorblin {

// Texts of the boxes OpenCapture shows when the device fails (caption "Error").
inline const QString kNoRecordingDevice = QStringLiteral("Žádné záznamové zařízení není k dispozici!");
inline const QString kFormatRefused = QStringLiteral("Zařízení nepodporuje požadovaný formát!");
inline const QString kOpenFailed = QStringLiteral("Nemohu vytvořit PlayHandle!");
inline const QString kPrepareFailed = QStringLiteral("Chyba při přípravě hlavičky!");
inline const QString kDeviceErrorCaption = QStringLiteral("Error");

inline constexpr std::uint32_t kBlockBytes = kBlockSamples * sizeof(Sample);  // 1024

class Capture {
 public:
  // `device`, `state` and `dialogs` must outlive the capture. Create it on the
  // user-interface thread: the notices are dispatched there.
  Capture(WaveInDevice& device, AnalysisState& state, Dialogs& dialogs);
  // Closes a capture that is still open.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Checks for a device, opens device 0 for mono 16-bit PCM at SampleRate and
  // prepares both block headers. Each failing step shows its box and the
  // sequence carries on; after a failed open the handle refers to no device,
  // so every later device call fails harmlessly. Queues nothing. A capture
  // that is still open is closed first.
  void OpenCapture(std::uint32_t SampleRate);
  // Sets FillingB to false, queues block A and starts input.
  void StartCapture();
  // Queues `block` again and starts input (which has no effect while it runs).
  void QueueBlock(BlockId block);
  // Stops input (the queued block comes back with a notice handled later),
  // unprepares both headers, closes the device and releases the handle cell
  // and both headers, whatever the calls return.
  void CloseCapture();

  // True from the end of OpenCapture until CloseCapture, whether or not the
  // device opened. StartCapture, QueueBlock and CloseCapture do nothing while
  // no capture is open, so a notice handled then (one that a reset handed
  // back, or one dispatched while a box of OpenCapture is on screen) neither
  // queues a block nor touches headers that are released or not yet taken.
  bool isOpen() const { return open_; }

  // ---- Input that stops ----
  //
  // A device whose input stops while recording (the sound server died, the
  // device vanished or was suspended) sends no more notices. The capture
  // watches for that: after more than kStallTime without a block of the open
  // device, inputStalled() is true, so the displays can stop presenting the
  // last spectrum as new; and every kReconnectInterval while it lasts the
  // device is asked to reconnect in the background (no box, no waiting).
  // The first block that comes back ends the stall.
  //
  // A capture whose open failed (no device, no sound server at the time) is
  // opened again on the same watchdog, quietly: the first failure showed its
  // boxes, the retries show none, and recording starts by itself once a
  // device or a server appears. Each retry holds the thread only as long as
  // the device layer lets a call wait for the sound system.
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStallTime{1000};
  static constexpr std::chrono::milliseconds kReconnectInterval{2000};

  // True while recording on an opened device and no block of it has come back
  // for more than kStallTime (since StartCapture, or since the last block).
  // False while no device is open: a failed open was already reported.
  bool inputStalled() const { return open_ && supervisor_.stalled(); }
  // For the display of one spectrogram row: false when the row would repeat
  // the spectrum of a block that was already shown or show one that never
  // came, that is while no device is recording (a failed open or reopen),
  // while stalled, or when blocks have come back since StartCapture but none
  // since the last call. True otherwise (also before the first block of a
  // start on an open device, until the stall begins). Each call that returns
  // true takes the blocks seen so far.
  bool takeFreshInput();
  // Run every kReconnectInterval by the capture's own timer while recording:
  // asks a stalled device to reconnect, and tries a failed open again.
  void checkInput();
  // Run on the user's reset: a stalled device reconnects at once, and a
  // capture whose open failed (no device, no sound server at the time) tries
  // the open again without boxes, so a device or server that appeared since
  // is found. True when the capture is recording from a device afterwards.
  bool retryInput();
  // Samples the device dropped because this thread fell behind (device
  // buffer full), since the open.
  std::uint64_t droppedSamples() { return device_.droppedSamples(handle()); }
  // Batched notices, for a caller that wakes at a steady pace anyway (see
  // WaveInNoticeReceiver::batchDelivery): from batchNotices(n) on, notices
  // wait until deliverNotices() or until n of them are waiting.
  void batchNotices(std::size_t wakeAfter) { receiver_.batchDelivery(wakeAfter); }
  void deliverNotices() { receiver_.deliverPending(); }
  // The time source, for tests.
  void setClock(std::function<Clock::time_point()> now) { supervisor_.setClock(std::move(now)); }

  // The function run on the user-interface thread for every notice, after the
  // notice's samples were copied into its buffer. It runs for notices of
  // earlier captures too; it must not throw.
  void setNoticeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

  // Inspection for tests and diagnostics: the current handle (the "no device"
  // handle when none is open) and headers (null when not taken).
  WaveInHandle handle() const { return supervisor_.handle(); }
  const WaveHeader* header(BlockId block) const { return block == BlockId::A ? HeaderA.get() : HeaderB.get(); }

 private:
  WaveHeader* headerFor(BlockId block) const { return block == BlockId::A ? HeaderA.get() : HeaderB.get(); }
  void showError(const CaptureOutcome& outcome);
  void noticeArrived(const WaveInNotice& notice);

  WaveInDevice& device_;
  AnalysisState& state_;
  Dialogs& dialogs_;
  std::function<void()> handler_;
  WaveInNoticeReceiver receiver_;
  // The window's timings: stalled after kStallTime (two blocks' time at
  // rates whose block takes longer), a look every kReconnectInterval, which
  // asks a stalled device to reconnect and tries a failed open again.
  CaptureSupervisor supervisor_;

  std::unique_ptr<WaveHeader> HeaderA;
  std::unique_ptr<WaveHeader> HeaderB;
  bool open_ = false;
  std::uint64_t arrived_ = 0;  // blocks of the open device since StartCapture
  std::uint64_t taken_ = 0;    // arrived_ at the last takeFreshInput() that returned true
};

}  // namespace vorblin
