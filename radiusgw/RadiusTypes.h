#pragma once
// Packet codes and attribute types of RADIUS (RFC 2865, 2866, 2868, 2869,
// 3162, 5176), with their names for the packet dumps.
#include <array>
#include <cstdint>
#include <string>

namespace asx::NaxRadius {

// Any octet is a valid value; the names below are the known ones.
enum class RadiusCode : uint8_t {
  ACCESS_REQUEST = 1,
  ACCESS_ACCEPT = 2,
  ACCESS_REJECT = 3,
  ACCOUNTING_REQUEST = 4,
  ACCOUNTING_RESPONSE = 5,
  ACCOUNTING_STATUS = 6,
  PASSWORD_REQUEST = 7,
  PASSWORD_ACCEPT = 8,
  PASSWORD_REJECT = 9,
  ACCOUNTING_MESSAGE = 10,
  ACCESS_CHALLENGE = 11,
  SERVER_STATUS = 12,
  DISCONNECT_REQUEST = 40,
  DISCONNECT_ACK = 41,
  DISCONNECT_NACK = 42,
  COA_REQUEST = 43,
  COA_ACK = 44,
  COA_NACK = 45,
};

// Written as one octet on the wire (RadiusAttribute refuses values above 255).
enum class RadiusAttributeType : int32_t {
  USER_NAME = 1,
  USER_PASSWORD = 2,
  CHAP_PASSWORD = 3,
  NAS_IP_ADDRESS = 4,
  NAS_PORT = 5,
  SERVICE_TYPE = 6,
  FRAMED_PROTOCOL = 7,
  FRAMED_IP_ADDRESS = 8,
  FRAMED_IP_NETMASK = 9,
  FRAMED_ROUTING = 10,
  FILTER_ID = 11,
  FRAMED_MTU = 12,
  FRAMED_COMPRESSION = 13,
  LOGIN_IP_HOST = 14,
  LOGIN_SERVICE = 15,
  LOGIN_TCP_PORT = 16,
  REPLY_MESSAGE = 18,
  CALLBACK_NUMBER = 19,
  CALLBACK_ID = 20,
  FRAMED_ROUTE = 22,
  FRAMED_IPX_NETWORK = 23,
  STATE = 24,
  CLASS = 25,
  VENDOR_SPECIFIC = 26,
  SESSION_TIMEOUT = 27,
  IDLE_TIMEOUT = 28,
  TERMINATION_ACTION = 29,
  CALLED_STATION_ID = 30,
  CALLING_STATION_ID = 31,
  NAS_IDENTIFIER = 32,
  PROXY_STATE = 33,
  LOGIN_LAT_SERVICE = 34,
  LOGIN_LAT_NODE = 35,
  LOGIN_LAT_GROUP = 36,
  FRAMED_APPLETALK_LINK = 37,
  FRAMED_APPLETALK_NETWORK = 38,
  FRAMED_APPLETALK_ZONE = 39,
  ACCT_STATUS_TYPE = 40,
  ACCT_DELAY_TIMER = 41,
  ACCT_INPUT_OCTETS = 42,
  ACCT_OUTPUT_OCTETS = 43,
  ACCT_SESSION_ID = 44,
  ACCT_AUTHENTIC = 45,
  ACCT_SESSION_TIME = 46,
  ACCT_INPUT_PACKETS = 47,
  ACCT_OUTPUT_PACKETS = 48,
  ACCT_TERMINATE_CAUSE = 49,
  ACCT_MULTI_SESSION_ID = 50,
  ACCT_LINK_COUNT = 51,
  ACCT_INPUT_GIGAWORDS = 52,
  ACCT_OUTPUT_GIGAWORDS = 53,
  EVENT_TIMESTAMP = 55,
  CHAP_CHALLENGE = 60,
  NAS_PORT_TYPE = 61,
  PORT_LIMIT = 62,
  LOGIN_LAT_PORT = 63,
  TUNNEL_TYPE = 64,
  TUNNEL_MEDIUM_TYPE = 65,
  TUNNEL_CLIENT_ENDPOINT = 66,
  ARAP_PASSWORD = 70,
  ARAP_FEATURES = 71,
  ARAP_ZONE_ACCESS = 72,
  ARAP_SECURITY = 73,
  ARAP_SECURITY_DATA = 74,
  PASSWORD_RETRY = 75,
  PROMPT = 76,
  CONNECT_INFO = 77,
  CONFIGURATION_TOKEN = 78,
  EAP_MESSAGE = 79,
  MESSAGE_AUTHENTICATOR = 80,
  ARAP_CHALLENGE_RESPONSE = 84,
  ACCT_INTERIM_INTERVAL = 85,
  NAS_PORT_ID = 87,
  FRAMED_POOL = 88,
  NAS_IPV6_ADDRESS = 95,
  FRAMED_INTERFACE_ID = 96,
  FRAMED_IPV6_PREFIX = 97,
  LOGIN_IPV6_HOST = 98,
};

// The 16 octets of a Request or Response Authenticator.
using Authenticator = std::array<uint8_t, 16>;

// The member name ("ACCESS_REQUEST"), or the number in decimal when the code has none.
std::string codeName(RadiusCode code);
// The member name ("USER_NAME"), or the number in decimal when the type has none.
std::string attributeTypeName(RadiusAttributeType type);

}  // namespace asx::NaxRadius
