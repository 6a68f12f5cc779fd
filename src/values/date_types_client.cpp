// Sending date, time and timestamp values to a client: every form goes out as a DateParts
// area with the code of the form the client asked for. The channel turns the parts into
// its wire form (the picture text of the native protocol, the 14-byte packed parts of
// type 17, the 4- and 8-byte day and tick forms of TDS).
#include <cstring>

#include "values/client_channel.h"
#include "values/date_types.h"

namespace {

int send_parts(Connection* connection, int code, const DateParts& parts, uint32_t count) {
  ClientChannel* channel = conn_client_channel(connection);
  if (channel == nullptr) return 0;
  // The data is always the 16-byte parts area; the caller's count rides along as the
  // full length so that the channel never reads past the parts.
  return channel->put_value(code, &parts, uint32_t(sizeof(DateParts)), count, 0);
}

}  // namespace

int DateType::send_value(Connection* connection, ExprNode* node, uint32_t count, int) const {
  DateParts parts{};  // zeroed: the padding bytes go out with the area
  date_to_parts(date_node_value(node), &parts);
  return send_parts(connection, TYPE_DATE, parts, count);
}

int TimestampType::send_value(Connection* connection, ExprNode* node, uint32_t count,
                              int host_type) const {
  switch (host_type) {
    case TYPE_TIMESTAMP:
    case TYPE_TIME:
    case TYPE_TIMESTAMP_FIXED:
      break;
    default:
      return 0;
  }
  DateParts parts{};
  date_timestamp_to_parts(date_node_timestamp(node), &parts);
  return send_parts(connection, host_type, parts, count);
}
