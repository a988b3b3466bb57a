/*
 * Feeds argument lists to ParseOptions, which gives back either a full set of options or an error
 * text, and checks whichever side is expected. Options can also come from a config file, which may
 * in turn name password and token files, so the fixture writes such files with a chosen mode into
 * a temporary directory. ParseMqttUrl is also tested directly with a table of URLs.
 */
#include "publish/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <fstream>

namespace vorblin::publish {
namespace {

class PublishOptions : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // mode changes. The mode is set with chmod because the one a new file gets depends on the
  // process's umask. The default, 0600, is owner only, which the checks on secret files accept.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(PublishOptions, DefaultsFollowTheHost) {
  const auto r = ParseOptions({"--mqtt", "mqtt://broker", "--host", "apiary1"});
  // Stops the test here on failure, since the lines below dereference the options.
  ASSERT_TRUE(r.options) << r.error;
  // The default prefix is "vorblin/" followed by the host, so two hosts on one broker keep
  // separate topics.
  EXPECT_EQ(r.options->prefix, "vorblin/apiary1");
  EXPECT_EQ(r.options->out, "/var/lib/vorblin");
  EXPECT_EQ(r.options->state, "/var/lib/vorblin-publish");
  EXPECT_EQ(r.options->mqtt->host, "broker");
  EXPECT_EQ(r.options->mqtt->port, 1883);
  EXPECT_FALSE(r.options->mqtt->tls);
}

TEST_F(PublishOptions, MqttUrls) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  // The scheme decides both TLS and the default port, 1883 or 8883, and an explicit port wins. A
  // trailing slash is dropped, and so are the brackets around an IPv6 address: [::1]:1885 gives
  // host ::1. Another scheme, an empty host, port 0, a port that is no number and a user name in
  // the URL are all refused.
  const Case cases[] = {
      {"mqtt://h", true, false, "h", 1883},
      {"mqtts://h", true, true, "h", 8883},
      {"mqtt://h:1884", true, false, "h", 1884},
      {"mqtts://10.0.0.1:8884/", true, true, "10.0.0.1", 8884},
      {"mqtt://[::1]:1885", true, false, "::1", 1885},
      {"http://h", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://h:0", false, false, "", 0},
      {"mqtt://h:x", false, false, "", 0},
      {"mqtt://u@h", false, false, "", 0},
  };
  for (const Case& c : cases) {
    const auto url = ParseMqttUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    // A refused URL holds no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

TEST_F(PublishOptions, ConfigFileWithSecrets) {
  const std::string password = file("mqtt.pw", "s3cret\n");
  const std::string token = file("token", "tok-123\n");
  // The lines deliberately mix the accepted spellings: a bare name and a space, the name with its
  // leading dashes, and a name with an equals sign. A line with only a name switches a flag on,
  // and a line starting with # is skipped.
  const std::string config = file("publish.conf",
                                  "# comment\n"
                                  "out /srv/hives\n"
                                  "--mqtt mqtts://broker.example:8883\n"
                                  "mqtt-user = apiary\n"
                                  "mqtt-password-file " +
                                      password +
                                      "\n"
                                      "ha-discovery\n"
                                      "influx http://db:8086/api/v2/write?org=bees&bucket=hives\n"
                                      "influx-token-file " +
                                      token +
                                      "\n"
                                      "notify https://ntfy.sh/my-bees\n"
                                      "notify-on device-lost,disk-full,stopped,no-rows=10min\n");
  // File and command line add up to one set of options; the explicit prefix replaces the default,
  // which would be vorblin/a1.
  const auto r = ParseOptions({"--config", config, "--host", "a1", "--prefix", "bees/a1"});
  ASSERT_TRUE(r.options) << r.error;
  const Options& o = *r.options;
  EXPECT_EQ(o.out, "/srv/hives");
  EXPECT_TRUE(o.mqtt->tls);
  EXPECT_EQ(o.mqttUser, "apiary");
  // The file ends in a newline that must not become part of the password; the token below is
  // trimmed likewise.
  EXPECT_EQ(o.mqttPassword, "s3cret");
  EXPECT_TRUE(o.haDiscovery);
  // Follows from the /api/v2/write path of the URL; no option sets it.
  EXPECT_TRUE(o.influxV2);
  EXPECT_EQ(o.influxToken, "tok-123");
  // no-rows=10min stands in the same list but is not an event of the log: it is kept out of this
  // set and becomes 10 * 60 * 1000 = 600000 ms in noRowsMs.
  EXPECT_EQ(o.notifyOn, (std::set<std::string>{"device-lost", "disk-full", "stopped"}));
  EXPECT_EQ(o.noRowsMs, 600000);
  EXPECT_EQ(o.prefix, "bees/a1");
}

TEST_F(PublishOptions, EveryEventOfTheMonitorsLogCanBeChosen) {
  const std::string all =
      "started,stopped,device-lost,device-back,samples-lost,disk-full,disk-writable,segment-recovered,"
      "clock-jumped,config-error,waiting,device-moved";
  const auto r = ParseOptions({"--notify", "https://ntfy.sh/x", "--notify-on", all, "--host", "h"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->notifyOn.size(), 12u);
  // Zero means that no-rows was not asked for.
  EXPECT_EQ(r.options->noRowsMs, 0);
}

TEST_F(PublishOptions, BadOptionsSayWhyInOneLine) {
  // Mode 0644 lets group and others read the file, and 0604 below only others; either is enough
  // for a refusal.
  const std::string open = file("open.conf", "mqtt mqtt://h\n", 0644);
  const std::string openPassword = file("open.pw", "pw\n", 0604);
  const std::string good = file("good.pw", "pw\n");
  // The bad option stands on the second line, which is why the message must contain ":2:".
  const std::string unknown = file("unknown.conf", "mqtt mqtt://h\nbroker h\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Apart from the fault under test, each list is meant to be valid, so that the expected text can
  // only come from that fault. For instance, the missing user is tested with the owner-only
  // password file, since an open one could fail for its mode instead.
  const Case cases[] = {
      {{"--mqtt", "mqtt://h", "--colour", "red"}, "unknown option '--colour'"},
      {{"--config", unknown}, ":2: unknown option 'broker'"},
      {{"--config", open}, "readable or writable by others"},
      {{"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", openPassword},
       "readable or writable by others"},
      {{"--mqtt", "mqtt://h", "--mqtt-password-file", good}, "needs --mqtt-user"},
      {{"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw"}, "cannot be read"},
      {{}, "nothing to publish to"},
      {{"--mqtt", "ftp://h"}, "give mqtt://HOST"},
      {{"--influx", "http://db:8086/query?db=x"}, "give the write URL"},
      {{"--influx", "http://db:8086/api/v2/write?org=o&bucket=b"}, "needs --influx-token-file"},
      {{"--influx", "http://db:8086/write?db=x", "--influx-token-file", good}, "for version 2 URLs"},
      {{"--notify", "https://ntfy.sh/x"}, "needs --notify-on"},
      {{"--notify", "https://ntfy.sh/x", "--notify-on", "device-gone"}, "unknown event 'device-gone'"},
      {{"--notify", "https://ntfy.sh/x", "--notify-on", "no-rows=soon"}, "no-rows=10min"},
      {{"--ha-discovery", "--influx", "http://db:8086/write?db=x"}, "needs --mqtt"},
      {{"--mqtt", "mqtt://h", "--prefix", "a/#"}, "without '#'"},
      {{"--mqtt", "mqtt://h", "--host", "my host"}, "--host 'my host'"},
      {{"--mqtt"}, "--mqtt needs a value"},
  };
  for (const Case& c : cases) {
    const auto r = ParseOptions(c.args);
    EXPECT_FALSE(r.options) << c.says;
    // Only a part of the message is compared, so its wording around that part may change.
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace vorblin::publish
