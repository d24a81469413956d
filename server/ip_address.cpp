/*
 * Walks the system's interface list and overwrites one string on each match, so the last
 * qualifying IPv4 address wins; a failing getifaddrs gives an empty string.
 */
#include "server/ip_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

std::string LastIpv4Address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string last;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    const uint32_t host = ntohl(address.s_addr);
    // ntohl puts the address in host order so it can be compared with INADDR_LOOPBACK.
    if (host == 0 || host == INADDR_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) last = text;
  }
  freeifaddrs(list);
  return last;
}
