#pragma once
#include <sys/types.h>

#include <string>

// The user this process is and works for: its effective uid. An agent that
// runs as root works for root; it never acts for another user.
struct ActingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // login name; empty when the user has no entry
  std::string home;  // from the password database; may be empty
};

// Decided once per process.
const ActingUser& CurrentActingUser();
