#pragma once
#include <string>

// A fresh LAN password: six decimal digits, leading zeros kept, uniformly
// drawn from OpenSSL's generator. Empty when the generator fails: the agent
// then admits LAN requests only with the user's consent.
std::string GenerateLanPassword();
