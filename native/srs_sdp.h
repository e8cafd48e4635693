#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Status of every parse and encode operation of the SDP model.
constexpr int kSrsSuccess = 0;
constexpr int kSrsFailure = 100;

// Line ending of every encoded line.
extern const char* const kCRLF;

// Formats a failure message (at most 8191 characters), logs it at level 16 and returns code.
int srs_error_new(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Transport attributes of the session or of one media section.
class SrsSessionInfo {
 public:
  SrsSessionInfo() = default;
  SrsSessionInfo(const SrsSessionInfo&) = default;
  SrsSessionInfo& operator=(const SrsSessionInfo&) = default;
  SrsSessionInfo(SrsSessionInfo&&) noexcept = default;
  SrsSessionInfo& operator=(SrsSessionInfo&&) noexcept = default;
  virtual ~SrsSessionInfo() = default;

  int parse_attribute(const std::string& attribute, const std::string& value);
  int encode(std::ostream& os) const;
  // Rewrites address and port of every stored candidate of eight tokens; -1 when there is no
  // candidate or one of them is not eight tokens (that one is left as it is).
  int update_ip_port(const std::string& ip, int port);

  std::string ice_ufrag;
  std::string ice_pwd;
  std::string ice_options;
  std::string fingerprint_algorithm;
  std::string fingerprint;
  std::string crypto_suite;
  std::string crypto_key;
  // Every "a=candidate:" value in line order: a gathered description needs all of them.
  std::vector<std::string> candidates;
  std::string setup;
  std::vector<std::string> unknown_lines;
};

class SrsSSRCInfo {
 public:
  SrsSSRCInfo() = default;
  explicit SrsSSRCInfo(uint32_t s) : ssrc(s) {}
  SrsSSRCInfo(const SrsSSRCInfo&) = default;
  SrsSSRCInfo& operator=(const SrsSSRCInfo&) = default;
  SrsSSRCInfo(SrsSSRCInfo&&) noexcept = default;
  SrsSSRCInfo& operator=(SrsSSRCInfo&&) noexcept = default;
  virtual ~SrsSSRCInfo() = default;

  int encode(std::ostream& os) const;

  uint32_t ssrc = 0;
  std::string cname;
  std::string msid;
  std::string msid_track;
  std::string mslabel;
  std::string label;
};

class SrsSSRCGroup {
 public:
  SrsSSRCGroup() = default;
  SrsSSRCGroup(std::string s, std::vector<uint32_t> list)
      : semantics(std::move(s)), ssrcs(std::move(list)) {}
  SrsSSRCGroup(const SrsSSRCGroup&) = default;
  SrsSSRCGroup& operator=(const SrsSSRCGroup&) = default;
  SrsSSRCGroup(SrsSSRCGroup&&) noexcept = default;
  SrsSSRCGroup& operator=(SrsSSRCGroup&&) noexcept = default;
  virtual ~SrsSSRCGroup() = default;

  int encode(std::ostream& os) const;

  std::string semantics;
  std::vector<uint32_t> ssrcs;
};

class SrsMediaPayloadType {
 public:
  SrsMediaPayloadType() = default;
  explicit SrsMediaPayloadType(std::string pt) : payload_type(std::move(pt)) {}
  SrsMediaPayloadType(const SrsMediaPayloadType&) = default;
  SrsMediaPayloadType& operator=(const SrsMediaPayloadType&) = default;
  SrsMediaPayloadType(SrsMediaPayloadType&&) noexcept = default;
  SrsMediaPayloadType& operator=(SrsMediaPayloadType&&) noexcept = default;
  virtual ~SrsMediaPayloadType() = default;

  // Writes the rtpmap, rtcp-fb and fmtp lines; nothing for a payload type that is not a
  // number or has no rtpmap.
  int encode(std::ostream& os) const;

  std::string payload_type;
  std::string codec_name;
  uint32_t clock_rate = 0;
  std::string codec_params;
  std::vector<std::string> feedback;
  std::string fmtp;
};

class SrsMediaDesc {
 public:
  SrsMediaDesc() = default;
  explicit SrsMediaDesc(std::string type) : media_type(std::move(type)) {}
  SrsMediaDesc(const SrsMediaDesc&) = default;
  SrsMediaDesc& operator=(const SrsMediaDesc&) = default;
  SrsMediaDesc(SrsMediaDesc&&) noexcept = default;
  SrsMediaDesc& operator=(SrsMediaDesc&&) noexcept = default;
  virtual ~SrsMediaDesc() = default;

  int parse_line(const std::string& line);
  int encode(std::ostream& os) const;

  // First payload type whose "m=" token reads as n, or nullptr.
  SrsMediaPayloadType* payload_by_number(int n);
  const SrsMediaPayloadType* payload_by_number(int n) const;
  // Copies of the payload types named like the all-lower-case or all-upper-case codec name.
  std::vector<SrsMediaPayloadType> payloads_by_codec(const std::string& codec) const;
  // The record of ssrc, appended empty when there is none.
  SrsSSRCInfo& ssrc_info_for(uint32_t ssrc);
  void assign_ssrc(uint32_t ssrc);
  void assign_ssrc_pair(uint32_t first, uint32_t second);
  void update_flexfec_ssrc(uint32_t video, uint32_t flexfec);

  bool is_audio() const { return media_type == "audio"; }
  bool is_video() const { return media_type == "video"; }
  bool is_application() const { return media_type == "application"; }

  SrsSessionInfo session_info;
  std::string media_type;
  int32_t port = 0;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool sendonly = false;
  bool recvonly = false;
  bool sendrecv = false;
  bool inactive = false;
  std::string mid;
  std::string msid;
  std::string msid_track;
  std::string protocol;
  std::vector<SrsMediaPayloadType> payload_types;
  std::string connection = "c=IN IP4 0.0.0.0";
  std::vector<SrsSSRCGroup> ssrc_groups;
  std::vector<SrsSSRCInfo> ssrc_infos;
  std::map<int32_t, std::string> extmaps;

 private:
  int parse_attribute(const std::string& content);
  int parse_attr_extmap(const std::string& value);
  int parse_attr_rtpmap(const std::string& value);
  int parse_attr_rtcp_fb(const std::string& value);
  int parse_attr_fmtp(const std::string& value);
  int parse_attr_mid(const std::string& value);
  int parse_attr_msid(const std::string& value);
  int parse_attr_ssrc(const std::string& value);
  int parse_attr_ssrc_group(const std::string& value);
  // The payload type that the number leading an rtpmap, rtcp-fb or fmtp value names; `rest`
  // is the value after that number.
  int payload_for_line(const std::string& value, const char* attribute,
                       SrsMediaPayloadType*& payload, std::string_view& rest);
  // payload_by_number through an index, so that a section's payload lines read in linear time.
  SrsMediaPayloadType* indexed_payload(int n);
  void rebuild_payload_index();

  // Position in payload_types of the first payload type of each number.
  std::unordered_map<int, size_t> payload_index_;
  size_t indexed_payload_count_ = 0;
};

class SrsSdp {
 public:
  SrsSdp() = default;
  SrsSdp(const SrsSdp&) = default;
  SrsSdp& operator=(const SrsSdp&) = default;
  SrsSdp(SrsSdp&&) noexcept = default;
  SrsSdp& operator=(SrsSdp&&) noexcept = default;
  virtual ~SrsSdp() = default;

  int parse(const std::string& sdp);
  int encode(std::ostream& os) const;
  // Writes a server address and port into every section; 0 or -1.
  int update_ip_port(const std::string& ip, int port);

  bool in_media = false;
  std::string version;
  std::string origin_username;
  std::string origin_session_id;
  std::string origin_session_version;
  std::string origin_net_type;
  std::string origin_addr_type;
  std::string origin_address;
  std::string session_name;
  int64_t start_time = 0;
  int64_t end_time = 0;
  SrsSessionInfo session_info;
  std::vector<std::string> group_mids;
  std::string group_policy;
  std::string msid_semantic;
  std::vector<std::string> msid_semantic_ids;
  std::vector<SrsMediaDesc> media;

 private:
  int parse_line(const std::string& line);
  int parse_origin(const std::string& content);
  int parse_version(const std::string& content);
  int parse_session_name(const std::string& content);
  int parse_timing(const std::string& content);
  int parse_attribute(const std::string& content);
  int parse_media_description(const std::string& content);
  int parse_gb28181_ssrc(const std::string& content);
};

// The three H.264 fmtp values the synthesis needs; empty when absent.
struct H264SpecificParam {
  std::string profile_level_id;
  std::string packetization_mode;
  std::string level_asymmetry_allow;
};
H264SpecificParam read_h264_fmtp(const std::string& fmtp);
