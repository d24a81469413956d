#pragma once
#include <string>

// The dotted form of the machine's last IPv4 address that is neither 0.0.0.0 nor 127.0.0.1,
// in the order the system lists its interfaces; empty when there is none. Shown on the
// start-up picture so that an operator knows where to connect.
std::string LastIpv4Address();
