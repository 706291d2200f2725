#pragma once
#include <string>

// The folder a received file goes into, opened once per file: the file and
// its ".part" are made relative to the descriptor, so whatever happens to
// the path's names meanwhile cannot redirect them.
//
// Opens `path` (absolute), making its last `makeLevels` components when
// missing. For a process of a plain user links are followed, as the user
// set them up. For a process running as root nothing on the path may be a
// link (each component is opened from its parent with O_NOFOLLOW), and the
// folder and its parent must be plain folders of root, the folder itself
// writable by root alone; folders it makes are private (0700). -1 when the
// folder cannot be had or is refused; `refused` tells the latter.
int OpenReceiveFolder(const std::string& path, int makeLevels, bool* refused = nullptr);
