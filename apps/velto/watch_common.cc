/*
 * Shared helpers for engine watches: byte counts in decimal units, and protobuf messages turned
 * into nlohmann JSON.
 */
#include <cstdio>

#include <google/protobuf/util/json_util.h>

#include "apps/velto/engine_watch.h"

namespace velto {

// Steps of 1000 up to TB: 1234567 gives "1.2 MB", and values below 1000 print whole, as in "999
// B".
std::string Bytes(uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

nlohmann::json ToJson(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = false;
  // A failed conversion gives a null JSON value; parse with exceptions off gives a discarded value
  // instead of throwing.
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) return nlohmann::json();
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velto
