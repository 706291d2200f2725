#pragma once
#include <string>

// Opening a folder for writing into it. A process of a plain user follows
// links, as the user set them up. A process running as root follows none:
// each component from "/" is opened from its parent with O_NOFOLLOW, so a
// link anywhere on the path refuses it, and the folder and its parent must
// be plain folders of root, the folder writable by root alone. What it
// writes is then made relative to the descriptor, never by path again.

// Opens `path` (absolute), making its last `makeLevels` components when
// missing (`mode` for a plain user; 0700 for root). -1 when the folder cannot
// be had or is refused; `refused` tells the latter.
int OpenFolderForWriting(const std::string& path, int makeLevels, unsigned mode = 0777, bool* refused = nullptr);
