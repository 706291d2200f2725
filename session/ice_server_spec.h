#pragma once
#include <string>
#include <vector>

// One ICE server of a connection request, as the support server sent it.
struct IceServerSpec {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
