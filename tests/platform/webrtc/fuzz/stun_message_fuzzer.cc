// Feeds the STUN handling that an ICE transport runs on every datagram from the network:
// the length check, validation with short-term credentials, the connectivity-check attributes
// and the reply to a request, or the mapped address of a response. The first byte chooses how
// the rest is read: as a datagram exactly as it arrives, or as attributes that are sealed with
// a valid MESSAGE-INTEGRITY and FINGERPRINT into a request, a response to a request of ours or
// an error response, so that the fuzzer also reaches what lies behind the integrity check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <stun/usages/ice.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/webrtc/packet_transport.h"

namespace {

constexpr std::string_view kUsernameOfOurs = "loc1:";
constexpr char kRequestUsername[] = "loc1:rem1";
constexpr char kPassword[] = "fuzzpasswordfuzzpassword";
constexpr size_t kBufferSize = 2048;

// The attributes an ICE agent knows; a request with another comprehension-required one is
// answered with an error.
const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_USERNAME,
                                     STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                     STUN_ATTRIBUTE_ERROR_CODE,
                                     STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_PRIORITY,
                                     STUN_ATTRIBUTE_USE_CANDIDATE,
                                     STUN_ATTRIBUTE_ICE_CONTROLLED,
                                     STUN_ATTRIBUTE_ICE_CONTROLLING,
                                     0};

void initAgent(StunAgent* agent) {
  stun_agent_init(agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
}

// A request's username names our ufrag first; a response is checked with the password of the
// request it answers.
bool findPassword(StunAgent*, StunMessage*, uint8_t* username, uint16_t length, uint8_t** password,
                  size_t* passwordLength, void*) {
  const std::string_view name(reinterpret_cast<const char*>(username), length);
  if (!name.starts_with(kUsernameOfOurs)) return false;
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword));
  *passwordLength = sizeof kPassword - 1;
  return true;
}

sockaddr_storage source() {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(5000);
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return storage;
}

void readRequest(StunAgent* agent, StunMessage* request) {
  char username[256];
  stun_message_find_string(request, STUN_ATTRIBUTE_USERNAME, username, sizeof username);
  (void)stun_usage_ice_conncheck_priority(request);
  (void)stun_usage_ice_conncheck_use_candidate(request);
  uint8_t reply[kBufferSize];
  size_t replyLength = sizeof reply;
  StunMessage replyMessage;
  const sockaddr_storage from = source();
  bool controlling = false;
  stun_usage_ice_conncheck_create_reply(agent, request, &replyMessage, reply, &replyLength, &from,
                                        sizeof(sockaddr_in), &controlling, 0x0102030405060708ull,
                                        STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (replyLength > sizeof reply) std::abort();
}

void readResponse(StunMessage* response) {
  sockaddr_storage mapped{};
  socklen_t mappedLength = sizeof mapped;
  stun_usage_ice_conncheck_process(response, &mapped, &mappedLength,
                                   STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (mappedLength > sizeof mapped) std::abort();
  int code = 0;
  stun_message_find_error(response, &code);
}

// What the receiving agent does with one datagram.
void receive(StunAgent* agent, const uint8_t* datagram, size_t size) {
  if (platform::rtc::classifyPacket(datagram, size) != platform::rtc::PacketClass::Stun) return;
  const int length = stun_message_validate_buffer_length(datagram, size, true);
  if (length <= 0) return;
  if (static_cast<size_t>(length) > size) std::abort();
  StunMessage message;
  const StunValidationStatus status = stun_agent_validate(
      agent, &message, datagram, static_cast<size_t>(length), findPassword, nullptr);
  if (status == STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE) {
    uint8_t error[kBufferSize];
    StunMessage errorMessage;
    if (stun_agent_build_unknown_attributes_error(agent, &errorMessage, error, sizeof error,
                                                  &message) > sizeof error)
      std::abort();
    return;
  }
  if (status != STUN_VALIDATION_SUCCESS) return;
  switch (stun_message_get_class(&message)) {
    case STUN_REQUEST:
      readRequest(agent, &message);
      break;
    case STUN_RESPONSE:
    case STUN_ERROR:
      readResponse(&message);
      break;
    default:
      break;
  }
}

// Appends attributes read as (type: 2 bytes, length: 1 byte, value) until the input ends.
void appendAttributes(StunMessage* message, const uint8_t* data, size_t size) {
  while (size >= 3) {
    const auto type = static_cast<StunAttribute>((data[0] << 8) | data[1]);
    const size_t length = std::min<size_t>(data[2], size - 3);
    stun_message_append_bytes(message, type, data + 3, length);
    data += 3 + length;
    size -= 3 + length;
  }
}

size_t seal(StunAgent* sender, StunMessage* message) {
  return stun_agent_finish_message(sender, message, reinterpret_cast<const uint8_t*>(kPassword),
                                   sizeof kPassword - 1);
}

void receiveSealed(StunAgent* receiver, uint8_t kind, const uint8_t* data, size_t size) {
  StunAgent peer;
  initAgent(&peer);
  uint8_t buffer[kBufferSize];
  StunMessage message;
  size_t length = 0;
  if (kind % 3 == 0) {
    stun_agent_init_request(&peer, &message, buffer, sizeof buffer, STUN_BINDING);
    stun_message_append_string(&message, STUN_ATTRIBUTE_USERNAME, kRequestUsername);
    appendAttributes(&message, data, size);
    length = seal(&peer, &message);
  } else {
    // Our own check first, so that the answer matches a transaction of the receiver.
    uint8_t requestBuffer[kBufferSize];
    StunMessage request;
    stun_agent_init_request(receiver, &request, requestBuffer, sizeof requestBuffer, STUN_BINDING);
    stun_message_append_string(&request, STUN_ATTRIBUTE_USERNAME, "rem1:loc1");
    if (seal(receiver, &request) == 0) return;
    if (kind % 3 == 1)
      stun_agent_init_response(&peer, &message, buffer, sizeof buffer, &request);
    else
      stun_agent_init_error(&peer, &message, buffer, sizeof buffer, &request,
                            static_cast<StunError>(300 + kind));
    appendAttributes(&message, data, size);
    length = seal(&peer, &message);
  }
  if (length == 0) return;
  if (length > sizeof buffer) std::abort();
  receive(receiver, buffer, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  StunAgent receiver;
  initAgent(&receiver);
  if (data[0] & 1)
    receiveSealed(&receiver, static_cast<uint8_t>(data[0] >> 1), data + 1, size - 1);
  else
    receive(&receiver, data + 1, size - 1);
  return 0;
}
