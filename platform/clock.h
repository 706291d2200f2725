#pragma once
#include <cstdint>

// Milliseconds of a steady clock (never goes back; unrelated to wall time).
uint64_t TickCountMs() noexcept;
