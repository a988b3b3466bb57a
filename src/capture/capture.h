#pragma once
// The capture operations: open the first recording device for the current
// sampling rate, keep one of the two capture blocks queued, and close it.
//
// All operations run on the user-interface thread. The device's notices reach
// that thread through the event loop; for each one the returned samples are
// copied into the block's buffer and then the notice handler runs (the block
// analysis, which queues the other block with QueueBlock).

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "analysis/block_analysis.h"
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

  // The function run on the user-interface thread for every notice, after the
  // notice's samples were copied into its buffer. It runs for notices of
  // earlier captures too; it must not throw.
  void setNoticeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

  // Inspection for tests and diagnostics: the current handle (the "no device"
  // handle when none is open) and headers (null when not taken).
  WaveInHandle handle() const { return WaveIn ? *WaveIn : WaveInHandle{}; }
  const WaveHeader* header(BlockId block) const {
    return block == BlockId::A ? HeaderA.get() : HeaderB.get();
  }

 private:
  WaveHeader* headerFor(BlockId block) const {
    return block == BlockId::A ? HeaderA.get() : HeaderB.get();
  }
  void showError(const QString& text);

  WaveInDevice& device_;
  AnalysisState& state_;
  Dialogs& dialogs_;
  std::function<void()> handler_;
  WaveInNoticeReceiver receiver_;

  std::unique_ptr<WaveInHandle> WaveIn;
  std::unique_ptr<WaveHeader> HeaderA;
  std::unique_ptr<WaveHeader> HeaderB;
  bool open_ = false;
};

}  // namespace vorblin
