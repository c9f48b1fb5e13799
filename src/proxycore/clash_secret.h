// proxycore: the bearer secret shared by the generated configuration and the control API client.
#pragma once

#include <string>

namespace lodestel::proxycore {

// A new control secret: 32 bytes from the system's cryptographic random source as 64 lower-case
// hexadecimal digits, high half of each byte first.
std::string RotateClashSecret();

}  // namespace lodestel::proxycore
