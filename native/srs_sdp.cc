/*
 * Turns SDP text into an SrsSdp tree and back, and rewrites SSRCs, addresses and ports in between.
 * SrsSdp::parse cuts the text into lines for parse_line; an "m=" line opens a section, and from
 * then on "a=" and "c=" lines go to the newest section. A section tries its own attributes first
 * and leaves the rest to its SrsSessionInfo, the type that also holds the session-level ones.
 * Payload types are created by the "m=" line, so rtpmap, rtcp-fb and fmtp lines must come after
 * it. Failures travel up as status codes and end the parse.
 */
#include "native/srs_sdp.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "native/core_log.h"

const char* const kCRLF = "\r\n";

// Hands the code back unchanged, so a caller can log and return in one statement. A message longer
// than 8191 characters is cut by vsnprintf, not overrun.
int srs_error_new(int code, const char* fmt, ...) {
  char msg[8192];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, args);
  va_end(args);
  // The finished message goes through "%s", since it may quote description text whose percent
  // signs must not be read as a format.
  CoreLog(kCoreLogError, "srs_error_new, msg:%s", msg);
  return code;
}

namespace {

// A line feed is not listed because SrsSdp::parse has already cut the text there.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads whitespace-separated words from one line.
class Tokens {
 public:
  // Keeps only a view, so the text has to outlive the object and any view that rest() returns.
  explicit Tokens(std::string_view text) : text_(text) {}

  // At the end of the text it returns false and leaves `out` as it was, which lets callers loop
  // until the words run out or treat a word as optional.
  bool word(std::string& out) {
    skipBlanks();
    size_t start = pos_;
    while (pos_ < text_.size() && !isBlank(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // A whole word that reads as a decimal integer of type T.
  template <typename T>
  bool number(T& out) {
    std::string w;
    // The word is consumed even when it turns out not to be a number.
    if (!word(w)) return false;
    return parseNumber(w, out);
  }

  // The rest of the line without leading blanks.
  std::string_view rest() {
    skipBlanks();
    return text_.substr(pos_);
  }

  bool atEnd() {
    skipBlanks();
    return pos_ >= text_.size();
  }

  // Accepts the word only if it is a number from first to last character, so "96x" fails, and so
  // does 4294967296 for a uint32_t. On failure `out` keeps its value.
  template <typename T>
  static bool parseNumber(std::string_view w, T& out) {
    if (w.empty()) return false;
    const char* first = w.data();
    const char* last = w.data() + w.size();
    // std::from_chars takes no leading plus sign, so it is skipped here, for unsigned types only:
    // "+5" reads as 5 into a uint32_t but fails for an int.
    if (std::is_unsigned_v<T> && *first == '+') ++first;
    if (first == last) return false;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Shared result for a missing or malformed word. The message can stay this short because
// SrsSdp::parse logs each line before reading it.
int fetchFailed() {
  CoreLog(kCoreLogWarning, "fetch failed");
  return kSrsFailure;
}

// Splits at every single blank, keeping empty parts.
std::vector<std::string> splitBlank(const std::string& text) {
  // Empty parts matter to update_ip_port: they count towards the expected number of parts, and
  // joinBlank can restore the text exactly.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(' ', start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

std::string joinBlank(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// An empty text gives one empty part, so the result has at least one element and callers may read
// index 0.
std::vector<std::string> split(const std::string& text, char delim) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(delim, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

void splitAttribute(const std::string& content, std::string& attribute, std::string& value) {
  // Only the first colon separates, so colons inside the value survive: "extmap:4 urn:x" becomes
  // "extmap" and "4 urn:x".
  size_t colon = content.find(':');
  if (colon == std::string::npos) {
    attribute = content;
    value.clear();
  } else {
    attribute = content.substr(0, colon);
    value = content.substr(colon + 1);
  }
}

bool readsAsInt(const std::string& text, int& out) { return Tokens::parseNumber(text, out); }

// Attributes that go straight into one member of their owner.
template <typename Owner, typename Field>
using AttributeTable = std::initializer_list<std::pair<std::string_view, Field Owner::*>>;

// The member `attribute` names in `table`; null when it names none.
template <typename Owner, typename Field>
Field Owner::*memberFor(AttributeTable<Owner, Field> table, const std::string& attribute) {
  // The result is a pointer to member, which the caller applies to its own object. One lookup thus
  // serves the string fields of SrsSessionInfo and the flags of SrsMediaDesc.
  for (const auto& [name, member] : table)
    if (attribute == name) return member;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SrsSessionInfo

int SrsSessionInfo::parse_attribute(const std::string& attribute, const std::string& value) {
  // Values kept as they are written.
  static const AttributeTable<SrsSessionInfo, std::string> kVerbatim = {
      {"ice-ufrag", &SrsSessionInfo::ice_ufrag},
      {"ice-pwd", &SrsSessionInfo::ice_pwd},
      {"ice-options", &SrsSessionInfo::ice_options},
      {"setup", &SrsSessionInfo::setup}};
  if (auto field = memberFor(kVerbatim, attribute)) {
    // A repeated attribute replaces the earlier value, whereas candidates and unknown lines
    // accumulate.
    this->*field = value;
  } else if (attribute == "candidate") {
    candidates.push_back(value);
  } else if (attribute == "fingerprint") {
    Tokens t(value);
    std::string algorithm, hash;
    // Both words are read into locals first, so a line with only one leaves the stored fingerprint
    // untouched.
    if (!t.word(algorithm) || !t.word(hash)) return fetchFailed();
    fingerprint_algorithm = algorithm;
    fingerprint = hash;
  } else if (attribute == "crypto") {
    Tokens t(value);
    std::string tag, suite, keyParams;
    if (!t.word(tag) || !t.word(suite) || !t.word(keyParams)) return fetchFailed();
    // The tag is required but not kept; encode writes tag 0. From "1 SUITE inline:abc" the suite
    // and the key "abc" remain, and the line comes back as "0 SUITE inline:abc".
    crypto_suite = suite;
    size_t colon = keyParams.find(':');
    if (colon != std::string::npos && colon + 1 < keyParams.size())
      crypto_key = keyParams.substr(colon + 1);
  } else {
    // Attributes without a field are rebuilt as whole lines, so encode can return them instead of
    // losing them.
    std::string line = "a=" + attribute;
    if (!value.empty()) {
      line += ":" + value;
    } else {
      // Without its ":" the line must not end in blanks, or it would not read back the same.
      while (line.size() > 2 && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    }
    unknown_lines.push_back(line);
    CoreLog(kCoreLogInfo, "ignore attribute=%s, value=%s", attribute.c_str(), value.c_str());
  }
  return kSrsSuccess;
}

// Writes in a fixed order rather than the order of the input; only candidates and unknown lines
// keep their order among themselves. Empty fields produce no line, and fingerprint and crypto need
// both of their halves.
int SrsSessionInfo::encode(std::ostream& os) const {
  if (!ice_ufrag.empty()) os << "a=ice-ufrag:" << ice_ufrag << kCRLF;
  if (!ice_pwd.empty()) os << "a=ice-pwd:" << ice_pwd << kCRLF;
  if (!ice_options.empty()) os << "a=ice-options:" << ice_options << kCRLF;
  if (!fingerprint_algorithm.empty() && !fingerprint.empty())
    os << "a=fingerprint:" << fingerprint_algorithm << " " << fingerprint << kCRLF;
  if (!crypto_suite.empty() && !crypto_key.empty())
    os << "a=crypto:0 " << crypto_suite << " inline:" << crypto_key << kCRLF;
  if (!setup.empty()) os << "a=setup:" << setup << kCRLF;
  for (const auto& candidate : candidates) os << "a=candidate:" << candidate << kCRLF;
  for (const auto& line : unknown_lines) os << line << kCRLF;
  return kSrsSuccess;
}

// Returns -1 when there is no candidate or when at least one has an unexpected shape. Candidates
// with the right shape are still rewritten in that case, so -1 does not mean that nothing changed.
int SrsSessionInfo::update_ip_port(const std::string& ip, int port) {
  if (candidates.empty()) return -1;
  int status = 0;
  for (auto& candidate : candidates) {
    std::vector<std::string> parts = splitBlank(candidate);
    // In "1 1 udp 2013266431 ADDR 8610 typ host" the eight parts put the address at index 4 and
    // the port at index 5. With any other count these positions are not relied on.
    if (parts.size() != 8) {
      status = -1;
      continue;
    }
    parts[4] = ip;
    parts[5] = std::to_string(port);
    candidate = joinBlank(parts);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// SrsSSRCInfo, SrsSSRCGroup, SrsMediaPayloadType

int SrsSSRCInfo::encode(std::ostream& os) const {
  // Zero counts as "no SSRC" and makes the encode of the whole description fail.
  if (ssrc == 0) return srs_error_new(kSrsFailure, "invalid ssrc");
  // This label is the mark that parse_gb28181_ssrc sets, and such a record goes out as a single
  // "y=" line. The cname is preferred because it holds the digits as they were read: "0100000001"
  // keeps its leading zero, which the number 100000001 has lost.
  if (label == "gb28181") {
    os << "y=" << (cname.empty() ? std::to_string(ssrc) : cname) << kCRLF;
    return kSrsSuccess;
  }
  os << "a=ssrc:" << ssrc << " cname:" << cname << kCRLF;
  if (!msid.empty()) {
    os << "a=ssrc:" << ssrc << " msid:" << msid;
    if (!msid_track.empty()) os << " " << msid_track;
    os << kCRLF;
  }
  if (!mslabel.empty()) os << "a=ssrc:" << ssrc << " mslabel:" << mslabel << kCRLF;
  if (!label.empty()) os << "a=ssrc:" << ssrc << " label:" << label << kCRLF;
  return kSrsSuccess;
}

int SrsSSRCGroup::encode(std::ostream& os) const {
  if (semantics.empty()) return srs_error_new(kSrsFailure, "invalid semantics");
  if (ssrcs.empty()) return srs_error_new(kSrsFailure, "invalid ssrcs");
  os << "a=ssrc-group:" << semantics;
  for (uint32_t s : ssrcs) os << " " << s;
  os << kCRLF;
  return kSrsSuccess;
}

int SrsMediaPayloadType::encode(std::ostream& os) const {
  int pt = 0;
  // Formats such as "webrtc-datachannel" are no numbers, and a number may have had no rtpmap line.
  // Neither is an error: the entry still appears on the "m=" line, which SrsMediaDesc::encode
  // writes, but its feedback and fmtp are left out too.
  if (!readsAsInt(payload_type, pt) || (codec_name.empty() && clock_rate == 0)) {
    CoreLog(kCoreLogDetail, "SrsMediaPayloadType::encode ignore payload:%s", payload_type.c_str());
    return kSrsSuccess;
  }
  os << "a=rtpmap:" << payload_type << " " << codec_name << "/" << clock_rate;
  if (!codec_params.empty()) os << "/" << codec_params;
  os << kCRLF;
  for (const auto& fb : feedback) os << "a=rtcp-fb:" << payload_type << " " << fb << kCRLF;
  if (!fmtp.empty()) os << "a=fmtp:" << payload_type << " " << fmtp << kCRLF;
  return kSrsSuccess;
}

// ---------------------------------------------------------------------------------------------
// SrsMediaDesc

SrsMediaPayloadType* SrsMediaDesc::payload_by_number(int n) {
  for (auto& p : payload_types) {
    int v = 0;
    if (readsAsInt(p.payload_type, v) && v == n) return &p;
  }
  return nullptr;
}

const SrsMediaPayloadType* SrsMediaDesc::payload_by_number(int n) const {
  // The scan changes nothing, so the cast merely shares the code, and the result is const again
  // for the caller.
  return const_cast<SrsMediaDesc*>(this)->payload_by_number(n);
}

// Returns copies, so editing them does not change the section. A name matches when it is wholly
// lower or wholly upper case: "h264" finds "h264" and "H264", but "Opus" is not found by "opus".
std::vector<SrsMediaPayloadType> SrsMediaDesc::payloads_by_codec(const std::string& codec) const {
  std::string lower = codec, upper = codec;
  // The detour through unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<SrsMediaPayloadType> found;
  for (const auto& p : payload_types)
    if (p.codec_name == lower || p.codec_name == upper) found.push_back(p);
  return found;
}

// Finds or creates the record, which is how several a=ssrc lines with the same number end up in
// one place. Use the reference before ssrc_infos grows again.
SrsSSRCInfo& SrsMediaDesc::ssrc_info_for(uint32_t ssrc) {
  for (auto& info : ssrc_infos)
    if (info.ssrc == ssrc) return info;
  ssrc_infos.emplace_back(ssrc);
  return ssrc_infos.back();
}

void SrsMediaDesc::assign_ssrc(uint32_t ssrc) {
  // Every record gets the same number; a section whose records must stay distinct needs
  // assign_ssrc_pair.
  for (auto& info : ssrc_infos) info.ssrc = ssrc;
}

// Goes by the order in which the SSRCs first appeared. With one record the second number is
// unused, and records past the second keep theirs. The ssrc-group lines are stored apart and need
// update_flexfec_ssrc as well.
void SrsMediaDesc::assign_ssrc_pair(uint32_t first, uint32_t second) {
  if (ssrc_infos.empty()) return;
  ssrc_infos[0].ssrc = first;
  if (ssrc_infos.size() >= 2) ssrc_infos[1].ssrc = second;
}

// Changes groups only, not the SSRC records. Position 0 is the video stream and position 1 the
// FlexFEC stream, so 10 and 20 give "a=ssrc-group:FEC-FR 10 20".
void SrsMediaDesc::update_flexfec_ssrc(uint32_t video, uint32_t flexfec) {
  for (auto& group : ssrc_groups) {
    if (group.semantics != "FEC-FR" || group.ssrcs.size() < 2) continue;
    group.ssrcs[0] = video;
    group.ssrcs[1] = flexfec;
  }
  CoreLog(kCoreLogDetail, "update_flexfec_ssrc, video:%u, flexfec:%u", video, flexfec);
}

int SrsMediaDesc::parse_line(const std::string& line) {
  if (line.size() < 2) return srs_error_new(kSrsFailure, "invalid sdp line=%s", line.c_str());
  switch (line[0]) {
    case 'a':
      return parse_attribute(line.substr(2));
    case 'c':
      // Kept with its "c=" prefix: encode writes it back as it stands, and SrsSdp::update_ip_port
      // counts "c=IN", the address type and the address as three parts.
      connection = line;
      return kSrsSuccess;
    default:
      CoreLog(kCoreLogInfo, "ignore sdp line=%s", line.c_str());
      return kSrsSuccess;
  }
}

int SrsMediaDesc::parse_attribute(const std::string& content) {
  std::string attribute, value;
  splitAttribute(content, attribute, value);
  if (attribute == "extmap") return parse_attr_extmap(value);
  if (attribute == "rtpmap") return parse_attr_rtpmap(value);
  // Dropped on purpose before the fallback below, which would otherwise store it as an unknown
  // line and write it back.
  if (attribute == "rtcp") return kSrsSuccess;
  if (attribute == "rtcp-fb") return parse_attr_rtcp_fb(value);
  if (attribute == "fmtp") return parse_attr_fmtp(value);
  if (attribute == "mid") return parse_attr_mid(value);
  if (attribute == "msid") return parse_attr_msid(value);
  if (attribute == "ssrc") return parse_attr_ssrc(value);
  if (attribute == "ssrc-group") return parse_attr_ssrc_group(value);
  // Flags that the attribute's presence sets.
  static const AttributeTable<SrsMediaDesc, bool> kFlags = {
      {"rtcp-mux", &SrsMediaDesc::rtcp_mux}, {"rtcp-rsize", &SrsMediaDesc::rtcp_rsize},
      {"recvonly", &SrsMediaDesc::recvonly}, {"sendonly", &SrsMediaDesc::sendonly},
      {"sendrecv", &SrsMediaDesc::sendrecv}, {"inactive", &SrsMediaDesc::inactive}};
  if (auto flag = memberFor(kFlags, attribute)) {
    this->*flag = true;
    return kSrsSuccess;
  }
  // Takes ICE, fingerprint, crypto, setup and candidate lines, and keeps whatever it does not
  // know.
  return session_info.parse_attribute(attribute, value);
}

int SrsMediaDesc::parse_attr_extmap(const std::string& value) {
  Tokens t(value);
  std::string idWord, uri;
  // Words after the URI are not kept, so "1 urn:x vad=on" is written back as "1 urn:x".
  if (!t.word(idWord) || !t.word(uri)) return fetchFailed();
  // "1/recvonly": the direction of an extension is not kept.
  int32_t id = 0;
  if (!Tokens::parseNumber(std::string_view(idWord).substr(0, idWord.find('/')), id))
    return fetchFailed();
  if (extmaps.count(id)) return srs_error_new(kSrsFailure, "duplicate ext id: %d", id);
  extmaps[id] = uri;
  return kSrsSuccess;
}

// Looks a payload up through an index so that long attribute lists need no scan per line. The
// index is only a hint, since payload_types can be edited without it being told.
SrsMediaPayloadType* SrsMediaDesc::indexed_payload(int n) {
  // A changed length shows that entries were added or removed since the index was built.
  if (indexed_payload_count_ != payload_types.size()) rebuild_payload_index();
  auto hit = payload_index_.find(n);
  int v = 0;
  // An edit that keeps the length is caught here: the indexed entry must still exist and still
  // read as n.
  if (hit != payload_index_.end() && hit->second < payload_types.size() &&
      readsAsInt(payload_types[hit->second].payload_type, v) && v == n)
    return &payload_types[hit->second];
  // The list was edited in place since the index was built: answer by scanning, index anew.
  SrsMediaPayloadType* found = payload_by_number(n);
  if (found) rebuild_payload_index();
  return found;
}

void SrsMediaDesc::rebuild_payload_index() {
  payload_index_.clear();
  for (size_t i = 0; i < payload_types.size(); ++i) {
    int v = 0;
    // Existing keys are kept, so with a duplicate number the first entry wins, as in
    // payload_by_number.
    if (readsAsInt(payload_types[i].payload_type, v)) payload_index_.emplace(v, i);
  }
  // Records the full length, including entries that are no numbers; otherwise an application
  // section would rebuild the index on every lookup.
  indexed_payload_count_ = payload_types.size();
}

// Common start of the rtpmap, rtcp-fb and fmtp lines: "96 nack pli" gives the entry for 96 and the
// rest "nack pli". `rest` is a view into `value`, so it stays valid after the local Tokens is
// gone, but no longer than `value`.
int SrsMediaDesc::payload_for_line(const std::string& value, const char* attribute,
                                   SrsMediaPayloadType*& payload, std::string_view& rest) {
  Tokens t(value);
  int n = 0;
  if (!t.number(n)) return fetchFailed();
  payload = indexed_payload(n);
  if (!payload) {
    return srs_error_new(kSrsFailure, "can not find payload %d when pase %s", n, attribute);
  }
  rest = t.rest();
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_rtpmap(const std::string& value) {
  SrsMediaPayloadType* payload = nullptr;
  std::string_view rest;
  if (int status = payload_for_line(value, "rtpmap", payload, rest); status != kSrsSuccess)
    return status;
  Tokens t(rest);
  std::string word;
  if (!t.word(word)) return fetchFailed();
  std::vector<std::string> parts = split(word, '/');
  uint32_t clock = 0;
  // Name and clock rate are required, the third part is optional: "opus/48000/2" stores 2 as
  // codec_params, while "H264/90000" leaves that field alone.
  if (parts.size() < 2 || !Tokens::parseNumber(parts[1], clock))
    return srs_error_new(kSrsFailure, "invalid rtpmap line=%s", value.c_str());
  payload->codec_name = parts[0];
  payload->clock_rate = clock;
  if (parts.size() == 3) payload->codec_params = parts[2];
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_rtcp_fb(const std::string& value) {
  SrsMediaPayloadType* payload = nullptr;
  std::string_view rest;
  if (int status = payload_for_line(value, "rtcp-fb", payload, rest); status != kSrsSuccess)
    return status;
  // The rest is kept whole, so "nack" and "nack pli" are separate entries. A line with no feedback
  // after the number is accepted and adds nothing.
  if (!rest.empty()) payload->feedback.emplace_back(rest);
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_fmtp(const std::string& value) {
  SrsMediaPayloadType* payload = nullptr;
  std::string_view rest;
  if (int status = payload_for_line(value, "fmtp", payload, rest); status != kSrsSuccess)
    return status;
  Tokens t(rest);
  std::string word;
  if (!t.word(word)) return fetchFailed();
  // The parameter list is read as one word, in the form "minptime=10;useinbandfec=1".
  payload->fmtp = word;
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_mid(const std::string& value) {
  Tokens t(value);
  std::string word;
  if (!t.word(word)) return fetchFailed();
  mid = word;
  CoreLog(kCoreLogInfo, "mid=%s", mid.c_str());
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_msid(const std::string& value) {
  Tokens t(value);
  std::string stream, track;
  if (!t.word(stream)) return fetchFailed();
  msid = stream;
  // The track is optional here, unlike in the msid attribute of an a=ssrc line.
  if (t.word(track)) msid_track = track;
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_ssrc(const std::string& value) {
  Tokens t(value);
  uint32_t ssrc = 0;
  if (!t.number(ssrc)) return fetchFailed();
  std::string_view rest = t.rest();
  if (rest.empty()) {
    CoreLog(kCoreLogError, "fetch with delim failed");
    return kSrsFailure;
  }
  // An attribute without ":" has an empty value.
  std::string name, attrValue;
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    name.assign(rest);
  } else {
    name.assign(rest.substr(0, colon));
    std::string_view v = rest.substr(colon + 1);
    while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
    attrValue.assign(v);
  }
  // The record is created before the name is looked at, so an SSRC that appears only with unknown
  // attributes is still written back, with a cname line.
  SrsSSRCInfo& info = ssrc_info_for(ssrc);
  if (name == "cname") {
    info.cname = attrValue;
    info.ssrc = ssrc;
  } else if (name == "msid") {
    Tokens parts(attrValue);
    std::string stream, track;
    if (!parts.word(stream) || !parts.word(track))
      return srs_error_new(kSrsFailure, "invalid ssrc line=%s", value.c_str());
    info.msid = stream;
    info.msid_track = track;
  } else if (name == "mslabel") {
    info.mslabel = attrValue;
  } else if (name == "label") {
    info.label = attrValue;
  }
  return kSrsSuccess;
}

int SrsMediaDesc::parse_attr_ssrc_group(const std::string& value) {
  Tokens t(value);
  std::string semantics;
  if (!t.word(semantics)) return fetchFailed();
  std::string rest(t.rest());
  // A group without members could not be written back.
  if (rest.empty()) return fetchFailed();
  std::vector<uint32_t> ssrcs;
  for (const auto& part : split(rest, ' ')) {
    uint32_t s = 0;
    // A member that is not a 32-bit number becomes 0 rather than being skipped, so the ones after
    // it keep the positions that update_flexfec_ssrc relies on: "FEC-FR x 7" gives 0 and 7.
    if (!Tokens::parseNumber(part, s)) s = 0;
    ssrcs.push_back(s);
  }
  ssrc_groups.emplace_back(semantics, std::move(ssrcs));
  return kSrsSuccess;
}

// The "m=" line goes first with the full payload list, since reading the text back needs those
// entries before their attributes. On failure the stream already holds part of the text, so the
// caller has to discard it.
int SrsMediaDesc::encode(std::ostream& os) const {
  os << "m=" << media_type << " " << port << " " << protocol;
  for (const auto& p : payload_types) os << " " << p.payload_type;
  os << kCRLF;
  if (!connection.empty()) os << connection << kCRLF;
  int ret = session_info.encode(os);
  if (ret != kSrsSuccess) return ret;
  if (!mid.empty()) os << "a=mid:" << mid << kCRLF;
  if (!msid.empty()) {
    os << "a=msid:" << msid;
    if (!msid_track.empty()) os << " " << msid_track;
    os << kCRLF;
  }
  for (const auto& [id, uri] : extmaps) os << "a=extmap:" << id << " " << uri << kCRLF;
  if (sendonly) os << "a=sendonly" << kCRLF;
  if (recvonly) os << "a=recvonly" << kCRLF;
  if (sendrecv) os << "a=sendrecv" << kCRLF;
  if (inactive) os << "a=inactive" << kCRLF;
  if (rtcp_mux) os << "a=rtcp-mux" << kCRLF;
  if (rtcp_rsize) os << "a=rtcp-rsize" << kCRLF;
  for (const auto& p : payload_types) {
    ret = p.encode(os);
    if (ret != kSrsSuccess) return ret;
  }
  for (const auto& g : ssrc_groups) {
    if (g.encode(os) != kSrsSuccess) return srs_error_new(kSrsFailure, "encode ssrc failed");
  }
  for (const auto& s : ssrc_infos) {
    if (s.encode(os) != kSrsSuccess) return srs_error_new(kSrsFailure, "encode ssrc failed");
  }
  return kSrsSuccess;
}

// ---------------------------------------------------------------------------------------------
// SrsSdp

int SrsSdp::parse(const std::string& sdp) {
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    std::string line =
        sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? sdp.size() : end + 1;

    CoreLog(kCoreLogSdp, "%s", line.c_str());
    if (line.size() < 2 || line[1] != '=')
      return srs_error_new(kSrsFailure, "invalid sdp line=%s", line.c_str());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.size() < 2) return srs_error_new(kSrsFailure, "invalid sdp line=%s", line.c_str());
    if (parse_line(line) != kSrsSuccess) return srs_error_new(kSrsFailure, "parse sdp line failed");
  }

  // SSRC records without their own stream and track take the section's.
  for (auto& m : media) {
    for (auto& info : m.ssrc_infos) {
      // Done after the last line because a=msid may come after the a=ssrc lines it applies to.
      // With "a=msid:s t", a record that has only a cname gets msid s, track t, mslabel s and
      // label t.
      if (info.msid.empty()) info.msid = m.msid;
      if (info.msid_track.empty()) info.msid_track = m.msid_track;
      if (info.mslabel.empty()) info.mslabel = m.msid;
      if (info.label.empty()) info.label = m.msid_track;
    }
  }
  return kSrsSuccess;
}

int SrsSdp::parse_line(const std::string& line) {
  // Most lines belong to a section, which takes the whole line: no copy of its content here.
  if (in_media && (line[0] == 'a' || line[0] == 'c')) return media.back().parse_line(line);
  std::string content = line.substr(2);
  switch (line[0]) {
    case 'v':
      return parse_version(content);
    case 'o':
      return parse_origin(content);
    case 's':
      return parse_session_name(content);
    case 't':
      return parse_timing(content);
    case 'm':
      return parse_media_description(content);
    case 'a':
      return parse_attribute(content);
    // Reached only before the first section. A session-level connection is accepted but not
    // stored, so encode does not write one.
    case 'c':
      return kSrsSuccess;
    case 'y':
      return parse_gb28181_ssrc(content);
    default:
      CoreLog(kCoreLogInfo, "ignore sdp line=%s", line.c_str());
      return kSrsSuccess;
  }
}

int SrsSdp::parse_version(const std::string& content) {
  Tokens t(content);
  if (!t.word(version)) return fetchFailed();
  return kSrsSuccess;
}

int SrsSdp::parse_origin(const std::string& content) {
  Tokens t(content);
  // Six words are required. The fields are filled directly, so a short line leaves the first ones
  // already changed when it fails.
  if (!t.word(origin_username) || !t.word(origin_session_id) || !t.word(origin_session_version) ||
      !t.word(origin_net_type) || !t.word(origin_addr_type) || !t.word(origin_address))
    return fetchFailed();
  return kSrsSuccess;
}

int SrsSdp::parse_session_name(const std::string& content) {
  session_name = content;
  return kSrsSuccess;
}

int SrsSdp::parse_timing(const std::string& content) {
  Tokens t(content);
  if (!t.number(start_time) || !t.number(end_time)) return fetchFailed();
  return kSrsSuccess;
}

int SrsSdp::parse_attribute(const std::string& content) {
  std::string attribute, value;
  splitAttribute(content, attribute, value);
  if (attribute == "group") {
    Tokens t(value);
    // "BUNDLE 0 1" gives the policy BUNDLE and the mids 0 and 1. Encode leaves the line out when
    // there are no mids.
    if (!t.word(group_policy)) return fetchFailed();
    std::string mid;
    while (t.word(mid)) group_mids.push_back(mid);
    return kSrsSuccess;
  }
  if (attribute == "msid-semantic") {
    Tokens t(value);
    // The blank that usually follows the colon, as in "msid-semantic: WMS janus", is skipped here
    // and put back by encode.
    if (!t.word(msid_semantic)) return fetchFailed();
    std::string id;
    while (t.word(id)) msid_semantic_ids.push_back(id);
    return kSrsSuccess;
  }
  return session_info.parse_attribute(attribute, value);
}

int SrsSdp::parse_media_description(const std::string& content) {
  Tokens t(content);
  SrsMediaDesc desc;
  // The section is built aside and joins `media` only when complete, so a bad line leaves no
  // half-filled section behind.
  if (!t.word(desc.media_type) || !t.number(desc.port) || !t.word(desc.protocol))
    return fetchFailed();
  std::string format;
  while (t.word(format)) desc.payload_types.emplace_back(format);
  media.push_back(std::move(desc));
  // From here on parse_line sends "a=" and "c=" lines to the newest section, so session-level
  // attributes have to come before the first "m=" line.
  in_media = true;
  return kSrsSuccess;
}

int SrsSdp::parse_gb28181_ssrc(const std::string& content) {
  // Before the first section there is no section to give the SSRC to.
  if (!in_media) {
    CoreLog(kCoreLogInfo, "ignore sdp line=y=%s", content.c_str());
    return kSrsSuccess;
  }
  // The line carries one SSRC in decimal; anything else could not be written back as it was.
  uint32_t ssrc = 0;
  if (!Tokens::parseNumber(content, ssrc))
    return srs_error_new(kSrsFailure, "parse gb %s cname", content.c_str());
  // The line is replayed as two a=ssrc lines through the section's own parser. Both carry the same
  // number and so fill one record; the content serves as cname to preserve its digits, and the
  // label tells SrsSSRCInfo::encode to write "y=" again.
  std::string cname = "a=ssrc:" + content + " cname:" + content;
  if (media.back().parse_line(cname) != kSrsSuccess)
    return srs_error_new(kSrsFailure, "parse gb %s cname", content.c_str());
  std::string label = "a=ssrc:" + content + " label:gb28181";
  if (media.back().parse_line(label) != kSrsSuccess)
    return srs_error_new(kSrsFailure, "parse gb %s label", content.c_str());
  return kSrsSuccess;
}

int SrsSdp::encode(std::ostream& os) const {
  os << "v=" << version << kCRLF;
  os << "o=" << origin_username << " " << origin_session_id << " " << origin_session_version << " "
     << origin_net_type << " " << origin_addr_type << " " << origin_address << kCRLF;
  os << "s=" << session_name << kCRLF;
  os << "t=" << start_time << " " << end_time << kCRLF;
  if (!group_mids.empty()) {
    os << "a=group:" << group_policy;
    for (const auto& mid : group_mids) os << " " << mid;
    os << kCRLF;
  }
  if (!msid_semantic.empty() || !msid_semantic_ids.empty()) {
    os << "a=msid-semantic: " << msid_semantic;
    for (const auto& id : msid_semantic_ids) os << " " << id;
    os << kCRLF;
  }
  int ret = session_info.encode(os);
  if (ret != kSrsSuccess) return ret;
  for (const auto& m : media) {
    if (m.encode(os) != kSrsSuccess)
      return srs_error_new(kSrsFailure, "encode media description failed");
  }
  return kSrsSuccess;
}

// Stops with -1 at the first section whose connection line does not have three parts. Sections
// before it are already rewritten by then, while the origin is still the old one.
int SrsSdp::update_ip_port(const std::string& ip, int port) {
  for (auto& m : media) {
    // A section without candidates is skipped, and a candidate that could not be rewritten is only
    // logged; neither changes the result.
    if (!m.session_info.candidates.empty() && m.session_info.update_ip_port(ip, port) != 0)
      CoreLog(kCoreLogInfo, "update_ip_port, vec empty");
    std::vector<std::string> parts = splitBlank(m.connection);
    if (parts.size() != 3) {
      CoreLog(kCoreLogInfo, "update_ip_port, vec empty");
      return -1;
    }
    parts[2] = ip;
    m.connection = joinBlank(parts);
  }
  origin_address = ip;
  return 0;
}

// ---------------------------------------------------------------------------------------------

H264SpecificParam read_h264_fmtp(const std::string& fmtp) {
  // Keys that do not occur keep the defaults of H264SpecificParam, and a repeated key takes the
  // last value.
  H264SpecificParam h264;
  for (const auto& pair : split(fmtp, ';')) {
    std::vector<std::string> kv = split(pair, '=');
    // Only pieces with exactly one "=" count. From "profile-level-id=640c1f;packetization-mode=1"
    // come 640c1f and 1, both kept as text. Blanks are not trimmed, so a key with one in front of
    // it does not match.
    if (kv.size() != 2) continue;
    if (kv[0] == "profile-level-id") {
      h264.profile_level_id = kv[1];
    } else if (kv[0] == "packetization-mode") {
      h264.packetization_mode = kv[1];
    } else if (kv[0] == "level-asymmetry-allowed") {
      h264.level_asymmetry_allow = kv[1];
    }
  }
  return h264;
}
