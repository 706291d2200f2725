#pragma once

// Whether the windows can reach an X server: true when Qt is told to use
// another platform, or when $DISPLAY opens.
bool WindowSystemAvailable();
