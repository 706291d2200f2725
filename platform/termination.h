#pragma once
// SIGINT and SIGTERM become a readable byte on a pipe, so the UI thread can
// end the program through its ordinary close path.

// Installs the handlers once; returns the pipe's read end (non-blocking), or -1.
int InstallTerminationPipe();
// Drains the pipe after it became readable.
void DrainTerminationPipe(int fd);
