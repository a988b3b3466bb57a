// The device layer's own contracts: how notices are dispatched, what a handle
// that refers to no device does, and the sample ring between the audio
// callback and the delivery thread.
#include <gtest/gtest.h>
#include <QCoreApplication>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "capture/arrival_pacer.h"
#include "capture/sample_ring.h"
#include "capture/wave_in.h"
#include "support/events.h"
#include "support/fake_wave_in.h"

namespace vorblin {
namespace {

using test_support::dispatchNotices;

WaveInNotice notice(Sample* destination, std::vector<Sample> samples, std::uint64_t handle = 1) {
  return WaveInNotice{WaveInHandle{handle}, nullptr, destination, std::move(samples)};
}

TEST(NoticeReceiver, DispatchesLaterInOrderCopyingOnlyTheRecordedSamples) {
  SampleBuffer a{}, b{};
  a.fill(-1);
  b.fill(-1);
  std::vector<std::pair<std::uint64_t, Sample>> seen;  // handle, first destination cell at dispatch
  WaveInNoticeReceiver receiver(
      [&](const WaveInNotice& n) { seen.emplace_back(n.handle.value, n.destination ? n.destination[0] : Sample{0}); });

  receiver.post(notice(a.data(), {1, 2, 3}, 1));
  receiver.post(notice(b.data(), std::vector<Sample>(512, 9), 2));
  receiver.post(notice(a.data(), {4}, 3));
  receiver.post(notice(nullptr, {}, 4));
  EXPECT_TRUE(seen.empty()) << "posted notices must wait for the event loop";
  EXPECT_EQ(a[0], -1);

  dispatchNotices();
  // Each handler saw its own notice's samples already in place.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, Sample>>{{1, 1}, {2, 9}, {3, 4}, {4, 0}}));
  EXPECT_EQ((std::vector<Sample>(a.begin(), a.begin() + 4)), (std::vector<Sample>{4, 2, 3, -1}));
  EXPECT_EQ(b[511], 9);
  EXPECT_EQ(b[512], -1);
}

// Batched: the notices wait for deliverPending() until `wakeAfter` of them
// wait, which wakes the event loop; notices posted by a handler (a block
// queued again, which the device completes at once from input it kept) go
// out in the same delivery, after the one being handled.
TEST(NoticeReceiver, BatchedNoticesWaitForTheCallOrForEnoughOfThem) {
  std::vector<Sample> cells(8, 0);
  std::vector<std::uint64_t> order;
  WaveInNoticeReceiver* self = nullptr;
  WaveInNoticeReceiver receiver([&](const WaveInNotice& n) {
    order.push_back(n.handle.value);
    if (n.handle.value == 2) self->post(notice(&cells[7], {70}, 7));
  });
  self = &receiver;
  receiver.batchDelivery(3);

  receiver.post(notice(&cells[0], {10}, 0));
  receiver.post(notice(&cells[1], {11}, 1));
  dispatchNotices();
  EXPECT_TRUE(order.empty()) << "two notices must wait for the poll";
  receiver.deliverPending();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(cells[1], 11);

  for (std::uint64_t h : {2, 3, 4}) receiver.post(notice(&cells[h], {static_cast<Sample>(10 + h)}, h));
  dispatchNotices();  // the third one woke the loop
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 7}));
  EXPECT_EQ(cells[7], 70);

  // Ending the batching hands what waits to the event loop.
  receiver.post(notice(&cells[5], {15}, 5));
  receiver.batchDelivery(0);
  dispatchNotices();
  EXPECT_EQ(order.back(), 5u);
  receiver.post(notice(&cells[6], {16}, 6));
  dispatchNotices();
  EXPECT_EQ(order.back(), 6u);
  EXPECT_EQ(order.size(), 8u);
}

// A batch delivery stops at the first notice that is not yet due, so the
// ones behind it wait too; the wake by count dispatches everything, due or
// not, since it stands in for polls that do not come.
TEST(NoticeReceiver, BatchDeliveryWaitsForEachNoticeToBeDue) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  std::vector<Sample> cells(4, 0);
  std::vector<std::uint64_t> order;
  WaveInNoticeReceiver receiver([&](const WaveInNotice& n) { order.push_back(n.handle.value); });
  receiver.batchDelivery(3);
  auto dueAt = [&](std::uint64_t handle, std::chrono::steady_clock::time_point due) {
    WaveInNotice n = notice(&cells[handle], {static_cast<Sample>(handle + 1)}, handle);
    n.due = due;
    receiver.post(std::move(n));
  };

  dueAt(0, now - 1ms);
  dueAt(1, now + 1h);
  receiver.deliverPending();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0}));
  dueAt(2, now - 1ms);  // due, but behind one that is not
  receiver.deliverPending();
  dispatchNotices();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(cells[1], 0) << "a notice that waits has not written its block";

  dueAt(3, now + 1h);  // the third waiting notice wakes the loop
  dispatchNotices();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(cells[3], 4);
}

// Each notice is dispatched once, in posting order, whether the event loop
// or the batch delivery takes it, while another thread posts.
TEST(NoticeReceiver, KeepsTheOrderOfNoticesPostedFromAnotherThread) {
  for (std::size_t wakeAfter : {0, 4}) {
    SCOPED_TRACE(wakeAfter);
    constexpr int kCount = 2000;
    std::vector<Sample> cells(kCount, 0);
    std::vector<std::uint64_t> order;
    WaveInNoticeReceiver receiver([&](const WaveInNotice& n) { order.push_back(n.handle.value); });
    receiver.batchDelivery(wakeAfter);
    std::thread poster([&] {
      for (int i = 0; i < kCount; ++i)
        receiver.post(notice(&cells[i], {static_cast<Sample>(i % 30000 + 1)}, static_cast<std::uint64_t>(i)));
    });
    // Dispatch while the other thread is still posting.
    for (int round = 0; order.size() < kCount; ++round) {
      dispatchNotices();
      if (round % 3 == 0) receiver.deliverPending();
      std::this_thread::yield();
    }
    poster.join();
    dispatchNotices();
    std::vector<std::uint64_t> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(cells[i], i % 30000 + 1) << i;
  }
}

TEST(NoticeReceiver, DiscardsNoticesStillPendingWhenDestroyed) {
  SampleBuffer a{};
  int handled = 0;
  {
    WaveInNoticeReceiver receiver([&](const WaveInNotice&) { ++handled; });
    receiver.post(notice(a.data(), {5}));
  }
  dispatchNotices();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(a[0], 0);
}

// The pacer spreads an arrival's blocks one block's time apart, the first at
// the arrival; pieces that come together count as one arrival; a block that
// straddles two arrivals is due by the later one; after clear() nothing is
// held back.
TEST(ArrivalPacer, SpreadsEachArrivalsBlocksOverTheTimeItCovers) {
  using namespace std::chrono_literals;
  using Clock = ArrivalPacer::Clock;
  constexpr std::uint32_t kRate = 1000;  // one sample per millisecond
  constexpr std::size_t kBlock = 10;     // one block per 10 ms
  const Clock::time_point t0 = Clock::now();
  ArrivalPacer pacer(kRate, kBlock);
  auto dueAfter = [&](std::size_t removed) {
    pacer.removed(removed);
    return pacer.dueOfLastRemoved() - t0;
  };

  EXPECT_EQ(pacer.dueOfLastRemoved(), Clock::time_point{}) << "nothing removed yet: at once";
  pacer.arrived(25, t0);
  pacer.arrived(15, t0 + 2ms);  // within a block's time: the same arrival of 40
  EXPECT_EQ(dueAfter(10), 0ms);
  EXPECT_EQ(dueAfter(10), 10ms);
  EXPECT_EQ(dueAfter(10), 20ms);
  EXPECT_EQ(dueAfter(10), 30ms);

  // An arrival of 15 at 40 ms: its samples 0..4 finish a block begun in an
  // earlier arrival, which is due at once by this one; the next block ends
  // with its sample 14, 5 samples after one block.
  pacer.arrived(5, t0 + 30ms);
  pacer.removed(5);
  pacer.arrived(15, t0 + 40ms);
  EXPECT_EQ(dueAfter(5), 40ms);
  EXPECT_EQ(dueAfter(10), 45ms);

  // Thrown away with the ring: the next block is due by its own arrival.
  pacer.arrived(30, t0 + 60ms);
  pacer.clear();
  EXPECT_EQ(pacer.dueOfLastRemoved(), Clock::time_point{});
  pacer.arrived(20, t0 + 80ms);
  EXPECT_EQ(dueAfter(10), 80ms);
  EXPECT_EQ(dueAfter(10), 90ms);
}

// Fragments that come early (bursts, as PipeWire sends them): each keeps its
// blocks one block's time after the block before, by shifting the whole
// fragment later, but never by more than the fragment's own length; one
// that comes on time or late is due by its own arrival.
TEST(ArrivalPacer, AnEarlyFragmentIsShiftedToKeepTheBlocksSpacingByAtMostItsLength) {
  using namespace std::chrono_literals;
  using Clock = ArrivalPacer::Clock;
  constexpr std::uint32_t kRate = 1000;  // one sample per millisecond
  constexpr std::size_t kBlock = 10;     // one block per 10 ms; fragments of two blocks
  const Clock::time_point t0 = Clock::now();
  ArrivalPacer pacer(kRate, kBlock);
  struct Fragment {
    std::chrono::milliseconds at;
    std::chrono::milliseconds first, second;  // when its two blocks are due
  };
  const Fragment fragments[] = {
      {0ms, 0ms, 10ms},      // the first: at once
      {20ms, 20ms, 30ms},    // on time
      {35ms, 40ms, 50ms},    // 5 ms early: shifted by 5 ms
      {60ms, 60ms, 70ms},    // late: by its arrival, no shift
      {72ms, 80ms, 90ms},    // 8 ms early
      {85ms, 100ms, 110ms},  // 15 ms early
      {95ms, 115ms, 125ms},  // 25 ms early: shifted by its length only, 20 ms
  };
  for (const auto& f : fragments) {
    pacer.arrived(2 * kBlock, t0 + f.at);
    pacer.removed(kBlock);
    EXPECT_EQ(pacer.dueOfLastRemoved() - t0, f.first) << "fragment at " << f.at.count() << " ms";
    pacer.removed(kBlock);
    EXPECT_EQ(pacer.dueOfLastRemoved() - t0, f.second) << "fragment at " << f.at.count() << " ms";
  }
  // After clear() nothing is held back by the blocks before.
  pacer.clear();
  pacer.arrived(kBlock, t0 + 100ms);
  pacer.removed(kBlock);
  EXPECT_EQ(pacer.dueOfLastRemoved() - t0, 100ms);
}

// Both devices: a handle that refers to no device (the default one, or one
// that was never handed out) fails every call and leaves the header alone.
TEST(WaveInDevices, AHandleOfNoDeviceFailsEveryCallHarmlessly) {
  struct Maker {
    const char* name;
    std::function<std::unique_ptr<WaveInDevice>()> make;
  };
  const Maker makers[] = {
      {"fake", [] { return std::make_unique<test_support::FakeWaveIn>(); }},
      {"portaudio", [] { return makePortAudioDevice(); }},
  };
  for (const auto& maker : makers) {
    for (WaveInHandle handle : {WaveInHandle{}, WaveInHandle{77}}) {
      SCOPED_TRACE(std::string(maker.name) + " handle " + std::to_string(handle.value));
      auto device = maker.make();
      SampleBuffer buffer{};
      WaveHeader header;
      header.lpData = buffer.data();
      header.dwBufferLength = 1024;
      header.dwFlags = kWhdrPrepared;
      header.dwLoops = 1;
      const WaveHeader before = header;
      const std::function<MMResult()> calls[] = {
          [&] { return device->prepareHeader(handle, &header, kWaveHeaderSize); },
          [&] { return device->addBuffer(handle, &header, kWaveHeaderSize); },
          [&] { return device->start(handle); },
          [&] { return device->reset(handle); },
          [&] { return device->unprepareHeader(handle, &header, kWaveHeaderSize); },
          [&] { return device->close(handle); },
      };
      for (const auto& call : calls) EXPECT_EQ(call(), kMMSysErrInvalHandle);
      EXPECT_EQ(std::memcmp(&header, &before, sizeof header), 0);
      dispatchNotices();
      EXPECT_EQ(buffer[0], 0);
    }
  }
}

TEST(SampleRing, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
  SampleRing ring(6);  // rounded up to 8
  ASSERT_EQ(ring.capacity(), 8u);
  const Sample in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Sample out[10] = {};
  EXPECT_EQ(ring.write(in, 5), 5u);
  EXPECT_EQ(ring.read(out, 3), 3u);      // 1 2 3
  EXPECT_EQ(ring.write(in + 5, 5), 5u);  // wraps: 4..10 stored
  EXPECT_EQ(ring.write(in, 3), 1u);      // one cell left: 1 stored, 2 and 3 dropped
  EXPECT_EQ(ring.available(), 8u);
  EXPECT_EQ(ring.discard(2), 2u);  // 4 5 gone
  EXPECT_EQ(ring.read(out + 3, 10), 6u);
  EXPECT_EQ((std::vector<Sample>(out, out + 9)), (std::vector<Sample>{1, 2, 3, 6, 7, 8, 9, 10, 1}));
  EXPECT_EQ(ring.read(out, 1), 0u);
}

TEST(SampleRing, OneProducerAndOneConsumerLoseAndReorderNothing) {
  constexpr int kTotal = 300000;
  SampleRing ring(64);
  std::thread producer([&] {
    Sample chunk[37];
    int next = 0;
    while (next < kTotal) {
      const int n = std::min(37, kTotal - next);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<Sample>((next + i) & 0x7fff);
      int done = 0;
      while (done < n) done += static_cast<int>(ring.write(chunk + done, static_cast<std::size_t>(n - done)));
      next += n;
    }
  });
  int expected = 0;
  int firstWrong = -1;
  Sample out[50];
  while (expected < kTotal) {  // drains everything, so the producer always finishes
    const std::size_t n = ring.read(out, 50);
    for (std::size_t i = 0; i < n; ++i, ++expected)
      if (firstWrong < 0 && out[i] != static_cast<Sample>(expected & 0x7fff)) firstWrong = expected;
  }
  producer.join();
  EXPECT_EQ(firstWrong, -1);
  EXPECT_EQ(ring.available(), 0u);
}

}  // namespace
}  // namespace vorblin
