#include "radiusgw/RadiusTypes.h"

namespace asx::NaxRadius {

std::string codeName(RadiusCode v) {
  switch (v) {
    case RadiusCode::ACCESS_REQUEST: return "ACCESS_REQUEST";
    case RadiusCode::ACCESS_ACCEPT: return "ACCESS_ACCEPT";
    case RadiusCode::ACCESS_REJECT: return "ACCESS_REJECT";
    case RadiusCode::ACCOUNTING_REQUEST: return "ACCOUNTING_REQUEST";
    case RadiusCode::ACCOUNTING_RESPONSE: return "ACCOUNTING_RESPONSE";
    case RadiusCode::ACCOUNTING_STATUS: return "ACCOUNTING_STATUS";
    case RadiusCode::PASSWORD_REQUEST: return "PASSWORD_REQUEST";
    case RadiusCode::PASSWORD_ACCEPT: return "PASSWORD_ACCEPT";
    case RadiusCode::PASSWORD_REJECT: return "PASSWORD_REJECT";
    case RadiusCode::ACCOUNTING_MESSAGE: return "ACCOUNTING_MESSAGE";
    case RadiusCode::ACCESS_CHALLENGE: return "ACCESS_CHALLENGE";
    case RadiusCode::SERVER_STATUS: return "SERVER_STATUS";
    case RadiusCode::DISCONNECT_REQUEST: return "DISCONNECT_REQUEST";
    case RadiusCode::DISCONNECT_ACK: return "DISCONNECT_ACK";
    case RadiusCode::DISCONNECT_NACK: return "DISCONNECT_NACK";
    case RadiusCode::COA_REQUEST: return "COA_REQUEST";
    case RadiusCode::COA_ACK: return "COA_ACK";
    case RadiusCode::COA_NACK: return "COA_NACK";
  }
  return std::to_string(static_cast<int64_t>(v));
}

std::string attributeTypeName(RadiusAttributeType v) {
  switch (v) {
    case RadiusAttributeType::USER_NAME: return "USER_NAME";
    case RadiusAttributeType::USER_PASSWORD: return "USER_PASSWORD";
    case RadiusAttributeType::CHAP_PASSWORD: return "CHAP_PASSWORD";
    case RadiusAttributeType::NAS_IP_ADDRESS: return "NAS_IP_ADDRESS";
    case RadiusAttributeType::NAS_PORT: return "NAS_PORT";
    case RadiusAttributeType::SERVICE_TYPE: return "SERVICE_TYPE";
    case RadiusAttributeType::FRAMED_PROTOCOL: return "FRAMED_PROTOCOL";
    case RadiusAttributeType::FRAMED_IP_ADDRESS: return "FRAMED_IP_ADDRESS";
    case RadiusAttributeType::FRAMED_IP_NETMASK: return "FRAMED_IP_NETMASK";
    case RadiusAttributeType::FRAMED_ROUTING: return "FRAMED_ROUTING";
    case RadiusAttributeType::FILTER_ID: return "FILTER_ID";
    case RadiusAttributeType::FRAMED_MTU: return "FRAMED_MTU";
    case RadiusAttributeType::FRAMED_COMPRESSION: return "FRAMED_COMPRESSION";
    case RadiusAttributeType::LOGIN_IP_HOST: return "LOGIN_IP_HOST";
    case RadiusAttributeType::LOGIN_SERVICE: return "LOGIN_SERVICE";
    case RadiusAttributeType::LOGIN_TCP_PORT: return "LOGIN_TCP_PORT";
    case RadiusAttributeType::REPLY_MESSAGE: return "REPLY_MESSAGE";
    case RadiusAttributeType::CALLBACK_NUMBER: return "CALLBACK_NUMBER";
    case RadiusAttributeType::CALLBACK_ID: return "CALLBACK_ID";
    case RadiusAttributeType::FRAMED_ROUTE: return "FRAMED_ROUTE";
    case RadiusAttributeType::FRAMED_IPX_NETWORK: return "FRAMED_IPX_NETWORK";
    case RadiusAttributeType::STATE: return "STATE";
    case RadiusAttributeType::CLASS: return "CLASS";
    case RadiusAttributeType::VENDOR_SPECIFIC: return "VENDOR_SPECIFIC";
    case RadiusAttributeType::SESSION_TIMEOUT: return "SESSION_TIMEOUT";
    case RadiusAttributeType::IDLE_TIMEOUT: return "IDLE_TIMEOUT";
    case RadiusAttributeType::TERMINATION_ACTION: return "TERMINATION_ACTION";
    case RadiusAttributeType::CALLED_STATION_ID: return "CALLED_STATION_ID";
    case RadiusAttributeType::CALLING_STATION_ID: return "CALLING_STATION_ID";
    case RadiusAttributeType::NAS_IDENTIFIER: return "NAS_IDENTIFIER";
    case RadiusAttributeType::PROXY_STATE: return "PROXY_STATE";
    case RadiusAttributeType::LOGIN_LAT_SERVICE: return "LOGIN_LAT_SERVICE";
    case RadiusAttributeType::LOGIN_LAT_NODE: return "LOGIN_LAT_NODE";
    case RadiusAttributeType::LOGIN_LAT_GROUP: return "LOGIN_LAT_GROUP";
    case RadiusAttributeType::FRAMED_APPLETALK_LINK: return "FRAMED_APPLETALK_LINK";
    case RadiusAttributeType::FRAMED_APPLETALK_NETWORK: return "FRAMED_APPLETALK_NETWORK";
    case RadiusAttributeType::FRAMED_APPLETALK_ZONE: return "FRAMED_APPLETALK_ZONE";
    case RadiusAttributeType::ACCT_STATUS_TYPE: return "ACCT_STATUS_TYPE";
    case RadiusAttributeType::ACCT_DELAY_TIMER: return "ACCT_DELAY_TIMER";
    case RadiusAttributeType::ACCT_INPUT_OCTETS: return "ACCT_INPUT_OCTETS";
    case RadiusAttributeType::ACCT_OUTPUT_OCTETS: return "ACCT_OUTPUT_OCTETS";
    case RadiusAttributeType::ACCT_SESSION_ID: return "ACCT_SESSION_ID";
    case RadiusAttributeType::ACCT_AUTHENTIC: return "ACCT_AUTHENTIC";
    case RadiusAttributeType::ACCT_SESSION_TIME: return "ACCT_SESSION_TIME";
    case RadiusAttributeType::ACCT_INPUT_PACKETS: return "ACCT_INPUT_PACKETS";
    case RadiusAttributeType::ACCT_OUTPUT_PACKETS: return "ACCT_OUTPUT_PACKETS";
    case RadiusAttributeType::ACCT_TERMINATE_CAUSE: return "ACCT_TERMINATE_CAUSE";
    case RadiusAttributeType::ACCT_MULTI_SESSION_ID: return "ACCT_MULTI_SESSION_ID";
    case RadiusAttributeType::ACCT_LINK_COUNT: return "ACCT_LINK_COUNT";
    case RadiusAttributeType::ACCT_INPUT_GIGAWORDS: return "ACCT_INPUT_GIGAWORDS";
    case RadiusAttributeType::ACCT_OUTPUT_GIGAWORDS: return "ACCT_OUTPUT_GIGAWORDS";
    case RadiusAttributeType::EVENT_TIMESTAMP: return "EVENT_TIMESTAMP";
    case RadiusAttributeType::CHAP_CHALLENGE: return "CHAP_CHALLENGE";
    case RadiusAttributeType::NAS_PORT_TYPE: return "NAS_PORT_TYPE";
    case RadiusAttributeType::PORT_LIMIT: return "PORT_LIMIT";
    case RadiusAttributeType::LOGIN_LAT_PORT: return "LOGIN_LAT_PORT";
    case RadiusAttributeType::TUNNEL_TYPE: return "TUNNEL_TYPE";
    case RadiusAttributeType::TUNNEL_MEDIUM_TYPE: return "TUNNEL_MEDIUM_TYPE";
    case RadiusAttributeType::TUNNEL_CLIENT_ENDPOINT: return "TUNNEL_CLIENT_ENDPOINT";
    case RadiusAttributeType::ARAP_PASSWORD: return "ARAP_PASSWORD";
    case RadiusAttributeType::ARAP_FEATURES: return "ARAP_FEATURES";
    case RadiusAttributeType::ARAP_ZONE_ACCESS: return "ARAP_ZONE_ACCESS";
    case RadiusAttributeType::ARAP_SECURITY: return "ARAP_SECURITY";
    case RadiusAttributeType::ARAP_SECURITY_DATA: return "ARAP_SECURITY_DATA";
    case RadiusAttributeType::PASSWORD_RETRY: return "PASSWORD_RETRY";
    case RadiusAttributeType::PROMPT: return "PROMPT";
    case RadiusAttributeType::CONNECT_INFO: return "CONNECT_INFO";
    case RadiusAttributeType::CONFIGURATION_TOKEN: return "CONFIGURATION_TOKEN";
    case RadiusAttributeType::EAP_MESSAGE: return "EAP_MESSAGE";
    case RadiusAttributeType::MESSAGE_AUTHENTICATOR: return "MESSAGE_AUTHENTICATOR";
    case RadiusAttributeType::ARAP_CHALLENGE_RESPONSE: return "ARAP_CHALLENGE_RESPONSE";
    case RadiusAttributeType::ACCT_INTERIM_INTERVAL: return "ACCT_INTERIM_INTERVAL";
    case RadiusAttributeType::NAS_PORT_ID: return "NAS_PORT_ID";
    case RadiusAttributeType::FRAMED_POOL: return "FRAMED_POOL";
    case RadiusAttributeType::NAS_IPV6_ADDRESS: return "NAS_IPV6_ADDRESS";
    case RadiusAttributeType::FRAMED_INTERFACE_ID: return "FRAMED_INTERFACE_ID";
    case RadiusAttributeType::FRAMED_IPV6_PREFIX: return "FRAMED_IPV6_PREFIX";
    case RadiusAttributeType::LOGIN_IPV6_HOST: return "LOGIN_IPV6_HOST";
  }
  return std::to_string(static_cast<int64_t>(v));
}

}  // namespace asx::NaxRadius
