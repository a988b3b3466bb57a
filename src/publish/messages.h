#pragma once
// What each destination receives for a band row, an event or a status: the
// MQTT payloads and topics, InfluxDB's line protocol, Home Assistant's
// discovery messages and the notifications' text. The values are the CSV's
// own text, never converted and printed again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "publish/row_stream.h"

namespace vorblin::publish {

// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);

// Whether `text` is a decimal number as the CSV writes them ("-12.34", "86").
bool IsCsvNumber(const std::string& text);

// The band names of a bands header (the columns after "blocks").
std::vector<std::string> BandNames(const std::vector<std::string>& header);

// {"time":"...","interval":1,"blocks":86,"bands":{"total":-20.50,...}}; the
// interval is null when unknown. Nothing for a row whose levels are not
// numbers.
std::optional<std::string> BandsJson(const Row& row, std::optional<double> intervalSeconds);
// {"time":"...","event":"device-lost","detail":"..."}
std::optional<std::string> EventJson(const Row& row);

// Line protocol, nanosecond times, without the final '\n':
// vorblin_bands,colony=7,host=apiary1 ventilation=-30.12,...,blocks=86i 1778740200000000000
std::optional<std::string> BandsLine(const Row& row, const std::string& colony, const std::string& host);
// vorblin_events,colony=7,host=apiary1,event=device-lost detail="device=default" 1778740200000000000
std::optional<std::string> EventLine(const Row& row, const std::string& colony, const std::string& host);

struct Discovery {
  std::string topic;
  std::string payload;
};
// Home Assistant's MQTT discovery: one sensor per band of the colony and one
// for the monitor's state, all of one device per colony and host.
std::vector<Discovery> HaDiscovery(const std::string& haPrefix, const std::string& prefix, const std::string& host,
                                   const std::string& colony, const std::vector<std::string>& bands,
                                   const std::string& version);

// The status file with "running" added: false when the state is "stopped"
// or the file was last written more than 30 s before `nowMs`. Nothing when
// the file is not a JSON object.
std::optional<std::string> StatusPayload(const std::string& statusJson, std::int64_t nowMs, bool* running = nullptr);

// "colony 7: no microphone since 06:10 (device=default)", the time in the
// local zone.
std::string EventNotice(const std::string& colony, const std::string& event, const std::string& detail,
                        std::int64_t utcMs);
std::string NoRowsNotice(const std::string& colony, std::int64_t lastMs);
// The JSON form of a notice (for Gotify and services that take JSON).
std::string NoticeJson(const std::string& title, const std::string& message, const std::string& host,
                       const std::string& colony, const std::string& event, std::int64_t utcMs);

}  // namespace vorblin::publish
