// vorblin-publish: every colony's band levels, events and status on to MQTT,
// InfluxDB and notifications; meant to run as a system service.
#include <iostream>
#include <string>
#include <vector>

#include "publish/publisher.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vorblin::publish::RunPublish(args, std::cout, std::cerr);
}
