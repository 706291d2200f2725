#pragma once
#include <sys/types.h>

#include <string>

// The user this process works for. Normally that is the process's own user.
// An elevated copy started through pkexec runs as root but still works for
// the user who authenticated it (pkexec names them in PKEXEC_UID): their
// settings, log, downloads, instance lock and name. Root's own home is never
// used by such a copy.
struct ActingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // login name; empty when the user has no entry
  std::string home;  // from the password database; may be empty
  // Root acting for another user.
  bool delegated = false;
};

// Decided once per process from the real and effective uid and PKEXEC_UID.
const ActingUser& CurrentActingUser();

// PKEXEC_UID as a uid when this process is fully root and it names an
// existing user other than root; exposed so the rule can be tested.
bool ParseInvokingUid(const char* value, uid_t& uid);

// For a delegated copy, an environment folder passed on by the user's own
// process is used only when it is a real folder that user owns. Otherwise
// the variable's value unchanged (possibly empty).
std::string ActingUserEnvFolder(const char* name);

// Files and folders this process creates for the user belong to them, not
// to root. No-ops unless delegated; never follow links.
void GiveToActingUser(const std::string& path);
void GiveToActingUser(int fd);
