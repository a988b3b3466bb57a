/*
 * Builds rows by hand and compares the text the message builders return with exact strings or
 * parsed JSON, so no broker, database or file is involved. Band and event rows go through both a
 * JSON builder and a line protocol builder, and the two must agree on the numbers while each
 * escapes text its own way. Discovery, status and notice messages are checked field by field after
 * parsing. Only the notice test touches process-wide state, the time zone, which it clears again
 * at its end.
 */
#include "publish/messages.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "summary/bands.h"

namespace vorblin::publish {
namespace {

// The header sits behind a shared pointer to const, so copies of a row share one header. The utc
// cell and utcMs are given separately and nothing here compares them, so a test that checks both
// must pass a matching pair.
Row makeRow(std::vector<std::string> header, std::vector<std::string> cells, std::int64_t utcMs) {
  Row r;
  r.header = std::make_shared<const std::vector<std::string>>(std::move(header));
  r.cells = std::move(cells);
  r.utcMs = utcMs;
  return r;
}

const std::vector<std::string> kBandsHeader = {"file", "colony", "utc", "time_s", "blocks", "hum", "total"};

// Numbers are copied as text: -20.50 keeps its last zero, which a trip through a double would
// lose. JSON takes its time from the utc cell, while the line protocol takes utcMs times
// 1,000,000, so 1778740200000 ms becomes 1778740200000000000 ns.
TEST(PublishMessages, BandRowsKeepTheCsvText) {
  const Row r = makeRow(kBandsHeader, {"7_a.flac", "7", "2026-05-14T06:30:00.000Z", "0", "86", "-20.50", "-200.00"},
                        1778740200000);
  EXPECT_EQ(BandsJson(r, 1.0),
            R"({"time":"2026-05-14T06:30:00.000Z","interval":1,"blocks":86,"bands":{"hum":-20.50,"total":-200.00}})");
  EXPECT_EQ(
      BandsJson(r, 0.25),
      R"({"time":"2026-05-14T06:30:00.000Z","interval":0.25,"blocks":86,"bands":{"hum":-20.50,"total":-200.00}})");
  // An unknown interval is written as null, so the key is still there for a reader.
  EXPECT_EQ(
      BandsJson(r, std::nullopt),
      R"({"time":"2026-05-14T06:30:00.000Z","interval":null,"blocks":86,"bands":{"hum":-20.50,"total":-200.00}})");
  // The i after 86 marks an integer field in the line protocol; the bands stay floats. Blocks
  // comes last here, though its column stands before the bands.
  EXPECT_EQ(BandsLine(r, "7", "apiary1"),
            "vorblin_bands,colony=7,host=apiary1 hum=-20.50,total=-200.00,blocks=86i 1778740200000000000");
  // Tag values with the line protocol's special characters.
  EXPECT_EQ(BandsLine(r, "a b,c=d", "h"),
            "vorblin_bands,colony=a\\ b\\,c\\=d,host=h hum=-20.50,total=-200.00,blocks=86i 1778740200000000000");
}

// One bad band refuses the whole row, even though total is valid here. Because the cell's text
// goes out unchanged, it must already be a plain decimal: NaN or "1." would break the JSON, and
// 1e5 is refused as well.
TEST(PublishMessages, RowsWithoutNumbersAreRefused) {
  for (const char* bad : {"", "x", "-", "1.", "1e5", "NaN", "--1"}) {
    const Row r = makeRow(kBandsHeader, {"f", "7", "2026-05-14T06:30:00.000Z", "0", "86", bad, "-1.00"}, 0);
    EXPECT_FALSE(BandsJson(r, 1.0)) << bad;
    EXPECT_FALSE(BandsLine(r, "7", "h")) << bad;
  }
  // Blocks is a count, so -1 is refused there, while -1.00 is fine as a band level.
  const Row badBlocks = makeRow(kBandsHeader, {"f", "7", "2026-05-14T06:30:00.000Z", "0", "-1", "-1.00", "-1.00"}, 0);
  EXPECT_FALSE(BandsJson(badBlocks, 1.0));
}

TEST(PublishMessages, Events) {
  // The detail holds real quotes and a real newline. JSON escapes both, but the line protocol ends
  // a record at a newline, so EventLine puts a space there and escapes only the quotes.
  const Row r = makeRow({"utc", "event", "detail"},
                        {"2026-05-14T06:30:00.000Z", "device-lost", "device=\"usb\"\nback; rate=44100"}, 1778740200000);
  EXPECT_EQ(EventJson(r),
            R"({"time":"2026-05-14T06:30:00.000Z","event":"device-lost","detail":"device=\"usb\"\nback; rate=44100"})");
  EXPECT_EQ(
      EventLine(r, "7", "h"),
      R"(vorblin_events,colony=7,host=h,event=device-lost detail="device=\"usb\" back; rate=44100" 1778740200000000000)");
}

// The fields Home Assistant's MQTT discovery documents for a sensor:
// <discovery prefix>/sensor/<node id>/<object id>/config, ids of
// [a-zA-Z0-9_-], a unique_id, a state_topic, the unit, and a device with
// identifiers.
TEST(PublishMessages, HomeAssistantDiscovery) {
  const auto messages =
      HaDiscovery("homeassistant", "vorblin/apiary.1", "apiary.1", "c7", {"hum", "piping-2"}, "1.0.0");
  // Two bands and one status sensor make three messages, the bands first in the order given and
  // the status last; the indexes further down rely on that order.
  ASSERT_EQ(messages.size(), 3u);
  // A set drops duplicates, so a size of three at the end proves that the ids differ.
  std::set<QString> uniqueIds;
  for (const auto& m : messages) {
    const QStringList parts = QString::fromStdString(m.topic).split('/');
    ASSERT_EQ(parts.size(), 5) << m.topic;
    EXPECT_EQ(parts[0], "homeassistant");
    EXPECT_EQ(parts[1], "sensor");
    EXPECT_EQ(parts[4], "config");
    for (const QString& id : {parts[2], parts[3]})
      for (QChar ch : id) EXPECT_TRUE(ch.isLetterOrNumber() || ch == '_' || ch == '-') << m.topic;
    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(m.payload), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << m.payload;
    uniqueIds.insert(o.value("unique_id").toString());
    const QJsonObject device = o.value("device").toObject();
    // The dot of apiary.1 becomes an underscore in ids but stays in the state and availability
    // topics, which have to match what is published.
    EXPECT_EQ(device.value("identifiers").toArray().first().toString(), "vorblin_apiary_1_c7");
    EXPECT_FALSE(device.value("name").toString().isEmpty());
    EXPECT_EQ(o.value("availability_topic").toString(), "vorblin/apiary.1/availability");
  }
  EXPECT_EQ(uniqueIds.size(), 3u);
  const QJsonObject hum = QJsonDocument::fromJson(QByteArray::fromStdString(messages[1].payload)).object();
  EXPECT_EQ(messages[1].topic, "homeassistant/sensor/vorblin_apiary_1_c7/band_piping-2/config");
  EXPECT_EQ(hum.value("state_topic").toString(), "vorblin/apiary.1/c7/bands");
  EXPECT_EQ(hum.value("unit_of_measurement").toString(), "dB");
  // The band name is a quoted subscript because of its hyphen: in a template, bands.piping-2 would
  // read as a subtraction.
  EXPECT_EQ(hum.value("value_template").toString(), "{{ value_json.bands['piping-2'] }}");
  const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(messages[2].payload)).object();
  EXPECT_EQ(state.value("state_topic").toString(), "vorblin/apiary.1/c7/status");
  EXPECT_FALSE(state.contains("unit_of_measurement"));
}

// A status counts as running only if its state says recording and it is at most 30 seconds old: an
// age of 30000 ms passes, 30001 ms does not. A stopped state is not running even at age zero.
TEST(PublishMessages, StatusSaysWhetherTheMonitorRuns) {
  const std::int64_t updated = 1778740865000;  // 2026-05-14T06:41:05.000Z
  const std::string recording = R"({"colony":"7","state":"recording","updated":"2026-05-14T06:41:05.000Z"})";
  const std::string stopped = R"({"colony":"7","state":"stopped","updated":"2026-05-14T06:41:05.000Z"})";
  struct Case {
    const std::string* status;
    std::int64_t now;
    bool running;
  };
  for (const Case& c : {Case{&recording, updated + 1000, true}, Case{&recording, updated + 30000, true},
                        Case{&recording, updated + 30001, false}, Case{&stopped, updated, false}}) {
    // Starts as the opposite of the expected answer, so a call that leaves the flag untouched
    // fails the check.
    bool running = !c.running;
    const auto payload = StatusPayload(*c.status, c.now, &running);
    ASSERT_TRUE(payload);
    EXPECT_EQ(running, c.running) << c.now - updated;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*payload)).object();
    EXPECT_EQ(o.value("running").toBool(), c.running);
    EXPECT_EQ(o.value("colony").toString(), "7");
  }
  // Neither cut-off JSON nor valid JSON that is not an object gives a payload.
  EXPECT_FALSE(StatusPayload("{\"state\":", updated));
  EXPECT_FALSE(StatusPayload("[1]", updated));
}

TEST(PublishMessages, Notices) {
  // Notices show local time, so the zone is fixed: in May Prague is two hours ahead of UTC, and
  // 06:30 becomes 08:30. The C library picks up the changed variable through tzset.
  setenv("TZ", "Europe/Prague", 1);
  tzset();
  EXPECT_EQ(EventNotice("7", "device-lost", "device=default", 1778740200000),
            "colony 7: no microphone since 08:30 (device=default)");
  // An empty detail leaves out the parentheses as well.
  EXPECT_EQ(EventNotice("7", "stopped", "", 1778740200000), "colony 7: monitor stopped at 08:30");
  EXPECT_EQ(NoRowsNotice("3", 1778740200000), "colony 3: no band rows since 08:30");
  const QJsonObject o = QJsonDocument::fromJson(
                            QByteArray::fromStdString(NoticeJson("t", "m \"q\"", "h", "7", "disk-full", 1778740200000)))
                            .object();
  EXPECT_EQ(o.value("message").toString(), "m \"q\"");
  // Unlike the notice text, the JSON time stays in UTC, although the Prague zone is still set.
  EXPECT_EQ(o.value("time").toString(), "2026-05-14T06:30:00.000Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vorblin::publish
