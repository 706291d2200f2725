#pragma once
#include <unistd.h>

#include <string>

#include "support/shell.h"

// A network namespace with a veth pair whose two ends, 10.77.0.1 and
// 10.77.0.2, both stay inside it: host candidates that are not loopback, and
// nothing leaves the machine. Deleted with this object, processes and all.
struct TestNamespace {
  std::string name;
  bool made = false;

  explicit TestNamespace(const std::string& prefix) : name(prefix + std::to_string(getpid())) {}
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool Make() {
    RunQuiet("ip netns del " + name);
    made = RunQuiet("ip netns add " + name) &&
           RunQuiet("ip netns exec " + name +
                    " sh -c 'ip link set lo up && ip link add va type veth peer name vb && "
                    "ip addr add 10.77.0.1/24 dev va && ip addr add 10.77.0.2/24 dev vb && "
                    "ip link set va up && ip link set vb up'");
    return made;
  }
  ~TestNamespace() {
    if (made) RunQuiet("ip netns del " + name);
  }
};
