#include "platform/console.h"

#include <syslog.h>

#include <cstdio>

void plat_message_box(const char* text, const char* caption) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "Rowan";
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  syslog(LOG_ERR, "%s: %s", caption, text);
}
