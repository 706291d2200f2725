#pragma once
// One agent per user and X display: a lock file plus an activation socket in
// the user's runtime folder, both named after $DISPLAY
// (RavoRemoteAgent-<display>.lock and .sock). A second instance on the same
// display asks the first to come to the front through the socket.
#include <string>
#include <string_view>

// The display's part of those names: ":0" and ":0.1" give "0",
// "host:10.0" gives "host_10", no display "none"; anything else a hash.
std::string InstanceDisplayKey(std::string_view display);

// True when this process holds the lock (or when no lock can be made at all,
// so the agent runs without one). False when another process holds it,
// including one of another user that we may not even open.
bool AcquireSingleInstance();
void ReleaseSingleInstance();

// Asks the running instance to restore and raise its main window.
// True when an instance accepted the request.
bool SignalRunningInstance();

// The running instance's side. Returns a non-blocking listening descriptor,
// or -1 when none could be made (activation is then unavailable).
int OpenActivationListener();
// Accepts all pending requests; true when at least one asked for the window.
bool AcceptActivationRequests(int listener);
void CloseActivationListener(int listener);
