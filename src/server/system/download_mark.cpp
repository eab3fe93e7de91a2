#include "server/system/download_mark.h"

#include <cstdio>

namespace veralume {

std::string quarantine_value(std::time_t when) {
  // 0081: downloaded, not yet approved by the user.
  char text[64];
  std::snprintf(text, sizeof text, "0081;%08llx;Veralume;", static_cast<unsigned long long>(when));
  return text;
}

std::string zone_identifier_text() { return "[ZoneTransfer]\r\nZoneId=3\r\n"; }

}  // namespace veralume
