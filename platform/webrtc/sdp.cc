/*
 * Converts SDP text to an SdpSession and back, answers questions about it, and makes the random
 * values that descriptions need. parseSdp() assigns lines to the session until the first m= line
 * and to the latest section after that, then copies session-level ICE and DTLS values into
 * sections without their own, so later queries need to look at sections alone. Lines it does not
 * model are kept raw and written back, but writeSdp() uses its own fixed order, so a round trip
 * need not reproduce the text.
 */
#include "platform/webrtc/sdp.h"

#include <charconv>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/webrtc/sdes_crypto.h"
#include "webrtc/rtc_base/ascii_case.h"

namespace platform::rtc {
namespace {

// One engine per thread, seeded on first use, so callers need no lock.
std::mt19937_64& rng() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The whole text must be the number: "12 ", "+5" and empty text give nothing, while "-5" is
// accepted for signed types.
template <typename T>
std::optional<T> toNumber(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs of spaces count as one separator, so leading, trailing or doubled spaces produce no empty
// parts.
std::vector<std::string> splitSpaces(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) parts.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

// substr() shortens to what is there, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Lets rtpmap, fmtp and rtcp-fb lines come in any order: whichever is first creates the entry and
// the others fill it in. The pointer holds until the next codec is added.
SdpCodec* findOrAddCodec(SdpMedia& m, int pt) {
  for (auto& c : m.codecs)
    if (c.payloadType == pt) return &c;
  SdpCodec c;
  c.payloadType = pt;
  m.codecs.push_back(c);
  return &m.codecs.back();
}

// Parses one "a=" attribute of a media section; false when it is not one of the known ones.
bool parseMediaAttribute(SdpMedia& m, std::string_view attr) {
  auto value = [&](std::string_view prefix) { return std::string(attr.substr(prefix.size())); };
  if (startsWith(attr, "mid:")) {
    m.mid = value("mid:");
  } else if (attr == "sendrecv" || attr == "sendonly" || attr == "recvonly" || attr == "inactive") {
    m.direction = std::string(attr);
  } else if (startsWith(attr, "ice-ufrag:")) {
    m.iceUfrag = value("ice-ufrag:");
  } else if (startsWith(attr, "ice-pwd:")) {
    m.icePwd = value("ice-pwd:");
  } else if (startsWith(attr, "ice-options:")) {
    m.iceOptions = value("ice-options:");
  } else if (startsWith(attr, "fingerprint:")) {
    m.fingerprint = value("fingerprint:");
  } else if (startsWith(attr, "setup:")) {
    m.setup = value("setup:");
  } else if (startsWith(attr, "crypto:")) {
    m.cryptos.push_back(value("crypto:"));
  } else if (startsWith(attr, "msid:")) {
    m.msid = value("msid:");
  } else if (startsWith(attr, "rtcp:")) {
    // Written again from the section's own values.
  } else if (attr == "rtcp-mux") {
    m.rtcpMux = true;
  } else if (attr == "rtcp-rsize") {
    m.rtcpRsize = true;
  } else if (startsWith(attr, "sctp-port:")) {
    // A malformed number becomes 0, which writeSdp() treats as absent.
    m.sctpPort = toNumber<int>(value("sctp-port:")).value_or(0);
  } else if (startsWith(attr, "max-message-size:")) {
    m.maxMessageSize = toNumber<int>(value("max-message-size:")).value_or(0);
  } else if (startsWith(attr, "candidate:")) {
    m.candidates.push_back(value("candidate:"));
  } else if (startsWith(attr, "extmap:")) {
    std::string rest = value("extmap:");
    auto space = rest.find(' ');
    // Returning false makes parseSdp() keep the raw line in otherLines, so an attribute that
    // cannot be read is still written back.
    if (space == std::string::npos) return false;
    std::string idText = rest.substr(0, space);
    // Drops a direction suffix: "3/sendonly <uri>" is stored as id 3.
    if (auto slash = idText.find('/'); slash != std::string::npos) idText.resize(slash);
    auto id = toNumber<int>(idText);
    if (!id) return false;
    m.extmaps.emplace_back(*id, rest.substr(space + 1));
  } else if (startsWith(attr, "rtpmap:")) {
    std::string rest = value("rtpmap:");
    auto space = rest.find(' ');
    if (space == std::string::npos) return false;
    auto pt = toNumber<int>(rest.substr(0, space));
    if (!pt) return false;
    std::string enc = rest.substr(space + 1);
    std::vector<std::string> parts;
    std::stringstream ss(enc);
    // "111 opus/48000/2" gives the name opus, clock rate 48000 and 2 channels; without a third
    // part channels stays 0 and is not written.
    for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
    SdpCodec* c = findOrAddCodec(m, *pt);
    c->name = parts.empty() ? "" : parts[0];
    c->clockRate = parts.size() > 1 ? toNumber<int>(parts[1]).value_or(0) : 0;
    c->channels = parts.size() > 2 ? toNumber<int>(parts[2]).value_or(0) : 0;
  } else if (startsWith(attr, "fmtp:")) {
    std::string rest = value("fmtp:");
    auto space = rest.find(' ');
    if (space == std::string::npos) return false;
    auto pt = toNumber<int>(rest.substr(0, space));
    if (!pt) return false;
    findOrAddCodec(m, *pt)->fmtp = rest.substr(space + 1);
  } else if (startsWith(attr, "rtcp-fb:")) {
    std::string rest = value("rtcp-fb:");
    auto space = rest.find(' ');
    if (space == std::string::npos) return false;
    // The wildcard form "* nack" is not a number, so it ends up among the raw lines.
    auto pt = toNumber<int>(rest.substr(0, space));
    if (!pt) return false;
    findOrAddCodec(m, *pt)->feedback.push_back(rest.substr(space + 1));
  } else if (startsWith(attr, "ssrc-group:")) {
    auto parts = splitSpaces(attr.substr(11));
    if (parts.empty()) return false;
    SdpSsrcGroup g;
    g.semantics = parts[0];
    // Parts that are not numbers are skipped, and the group is kept with the rest.
    for (size_t i = 1; i < parts.size(); ++i)
      if (auto s = toNumber<uint32_t>(parts[i])) g.ssrcs.push_back(*s);
    m.ssrcGroups.push_back(g);
  } else if (startsWith(attr, "ssrc:")) {
    std::string rest = value("ssrc:");
    auto space = rest.find(' ');
    // Without a space the position is npos, and substr() takes the whole text.
    auto ssrc = toNumber<uint32_t>(rest.substr(0, space));
    if (!ssrc) return false;
    SdpSsrc* entry = nullptr;
    for (auto& s : m.ssrcs)
      if (s.ssrc == *ssrc) entry = &s;
    // The several a=ssrc lines of one source collect in a single entry, in the order they came.
    if (!entry) {
      m.ssrcs.push_back(SdpSsrc{*ssrc, {}});
      entry = &m.ssrcs.back();
    }
    if (space != std::string::npos) {
      std::string a = rest.substr(space + 1);
      auto colon = a.find(':');
      // An attribute without a colon gets an empty value, and writeSdp() then leaves the colon
      // out.
      if (colon == std::string::npos)
        entry->attributes.emplace_back(a, "");
      else
        entry->attributes.emplace_back(a.substr(0, colon), a.substr(colon + 1));
    }
  } else {
    return false;
  }
  return true;
}

void line(std::string& out, const std::string& text) {
  out += text;
  out += "\r\n";
}

}  // namespace

// The first match wins. An empty result means either that the attribute is absent or that it has
// no value.
std::string SdpSsrc::attribute(const std::string& name) const {
  for (const auto& [k, v] : attributes)
    if (k == name) return v;
  return "";
}

// The pointer refers into `codecs` and is invalid once that vector grows.
const SdpCodec* SdpMedia::codec(int payloadType) const {
  for (const auto& c : codecs)
    if (c.payloadType == payloadType) return &c;
  return nullptr;
}

// Encoding names are case-insensitive in SDP. When several payload types share a name, the one
// mentioned first is returned.
const SdpCodec* SdpMedia::codecByName(const std::string& name) const {
  for (const auto& c : codecs)
    if (webrtc::EqualsIgnoringAsciiCase(c.name, name)) return &c;
  return nullptr;
}

// The stored text may carry extension attributes after the URI. Requiring a space after it keeps a
// URI from matching a longer one that merely begins the same way.
std::optional<int> SdpMedia::extmapId(const std::string& uri) const {
  for (const auto& [id, u] : extmaps)
    if (u == uri || startsWith(u, uri + " ")) return id;
  return std::nullopt;
}

// With "FID 1 2", source 2 is left out and 1 stays; the result keeps the order of the a=ssrc
// lines.
std::vector<uint32_t> SdpMedia::primarySsrcs() const {
  std::vector<uint32_t> secondary;
  for (const auto& g : ssrcGroups) {
    // Writers disagree on the order inside FEC-FR groups, so only retransmission streams are
    // left out here; receivers tell protection packets apart by payload type.
    if (g.semantics == "FID" && g.ssrcs.size() > 1) secondary.push_back(g.ssrcs[1]);
  }
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs) {
    bool isSecondary = false;
    for (uint32_t x : secondary)
      if (x == s.ssrc) isSecondary = true;
    if (!isSecondary) out.push_back(s.ssrc);
  }
  return out;
}

// Returns the first match, or null. The pointer must not be kept across additions to `media`.
SdpMedia* SdpSession::mediaByMid(const std::string& mid) {
  for (auto& m : media)
    if (m.mid == mid) return &m;
  return nullptr;
}

const SdpMedia* SdpSession::mediaByMid(const std::string& mid) const {
  for (const auto& m : media)
    if (m.mid == mid) return &m;
  return nullptr;
}

// The first section that is not rejected and shows either kind of keying decides for the whole
// session. Within a section, crypto lines outrank a fingerprint. The search for "TLS" also matches
// "DTLS", as in "UDP/DTLS/SCTP".
KeyExchange SdpSession::keyExchange() const {
  for (const auto& m : media) {
    if (m.rejected()) continue;
    if (!m.cryptos.empty()) return KeyExchange::Sdes;
    if (!m.fingerprint.empty() || m.protocol.find("TLS") != std::string::npos) {
      return KeyExchange::Dtls;
    }
  }
  return KeyExchange::None;
}

// Prefers a section that is not rejected and falls back to a rejected one; both strings are empty
// when no section has a fragment.
std::pair<std::string, std::string> SdpSession::iceCredentials() const {
  for (const auto& m : media)
    if (!m.rejected() && !m.iceUfrag.empty()) return {m.iceUfrag, m.icePwd};
  for (const auto& m : media)
    if (!m.iceUfrag.empty()) return {m.iceUfrag, m.icePwd};
  return {};
}

// Returns the word after "typ", such as "host", or an empty string when "typ" is missing or comes
// last.
std::string candidateType(const std::string& candidate) {
  std::istringstream words(candidate);
  for (std::string word; words >> word;)
    if (word == "typ") return words >> word ? word : std::string();
  return {};
}

std::optional<SdpSession> parseSdp(const std::string& text, std::string* error) {
  // `error` may be null, and it is left untouched when parsing succeeds.
  auto fail = [&](const std::string& why) -> std::optional<SdpSession> {
    if (error) *error = why;
    return std::nullopt;
  };
  SdpSession session;
  std::string sessionUfrag, sessionPwd, sessionFingerprint, sessionSetup, sessionOptions;
  bool sawVersion = false;
  SdpMedia* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Accepts a last line without a line break; `pos` then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (l.size() < 2 || l[1] != '=') return fail("Invalid SDP line: " + std::string(l));
    char kind = l[0];
    std::string_view v = l.substr(2);
    if (kind == 'v') {
      sawVersion = true;
    } else if (kind == 'm') {
      auto parts = splitSpaces(v);
      if (parts.size() < 3) return fail("Invalid m= line: " + std::string(l));
      SdpMedia m;
      m.kind = parts[0];
      // The port may carry a count, as in "9/2", of which just the 9 is kept.
      auto port = toNumber<int>(parts[1].substr(0, parts[1].find('/')));
      if (!port) return fail("Invalid m= port: " + std::string(l));
      m.port = *port;
      m.protocol = parts[2];
      for (size_t i = 3; i < parts.size(); ++i) m.formats.push_back(parts[i]);
      session.media.push_back(std::move(m));
      // Set anew after each push_back, since growing the vector can move the earlier sections.
      current = &session.media.back();
    } else if (!current) {
      if (kind == 'o') {
        session.origin = std::string(v);
      } else if (kind == 's') {
        session.name = std::string(v);
      } else if (kind == 't') {
      } else if (kind == 'a' && startsWith(v, "group:BUNDLE")) {
        session.bundleMids = splitSpaces(v.substr(12));
      } else if (kind == 'a' && startsWith(v, "msid-semantic:")) {
        std::string_view s = v.substr(14);
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        session.msidSemantic = std::string(s);
      } else if (kind == 'a' && startsWith(v, "ice-ufrag:")) {
        sessionUfrag = std::string(v.substr(10));
      } else if (kind == 'a' && startsWith(v, "ice-pwd:")) {
        sessionPwd = std::string(v.substr(8));
      } else if (kind == 'a' && startsWith(v, "ice-options:")) {
        sessionOptions = std::string(v.substr(12));
      } else if (kind == 'a' && startsWith(v, "fingerprint:")) {
        sessionFingerprint = std::string(v.substr(12));
      } else if (kind == 'a' && startsWith(v, "setup:")) {
        sessionSetup = std::string(v.substr(6));
      } else {
        // The full line is stored, with its "a=" or other type letter, so that it can be written
        // back as it is.
        session.otherLines.emplace_back(l);
      }
    } else if (kind == 'c') {
      current->connection = std::string(v);
    } else if (kind == 'a') {
      if (!parseMediaAttribute(*current, v)) current->otherLines.emplace_back(l);
    } else {
      current->otherLines.emplace_back(l);
    }
  }
  if (!sawVersion) return fail("SDP has no version line");
  for (auto& m : session.media) {
    // Each value is inherited separately, and a section's own value takes precedence. After this
    // writeSdp() repeats them per section, with no session-level copy.
    if (m.iceUfrag.empty()) m.iceUfrag = sessionUfrag;
    if (m.icePwd.empty()) m.icePwd = sessionPwd;
    if (m.iceOptions.empty()) m.iceOptions = sessionOptions;
    if (m.fingerprint.empty()) m.fingerprint = sessionFingerprint;
    if (m.setup.empty()) m.setup = sessionSetup;
  }
  return session;
}

// A section with a known mid is replaced as a whole, in place, so nothing of its old content
// survives; an unknown one goes to the end. Sections missing from `update` stay, as do the base's
// origin, name and other session lines.
void mergeByMid(SdpSession& base, const SdpSession& update) {
  for (const auto& m : update.media) {
    if (auto* known = base.mediaByMid(m.mid))
      *known = m;
    else
      base.media.push_back(m);
  }
  // An update without a bundle group leaves the existing group alone.
  if (!update.bundleMids.empty()) base.bundleMids = update.bundleMids;
}

// Empty strings and zero numbers mean "not given" for the optional lines and are skipped, while
// the o=, s=, m= and c= lines are written regardless.
std::string writeSdp(const SdpSession& s) {
  std::string out;
  line(out, "v=0");
  line(out, "o=" + s.origin);
  line(out, "s=" + s.name);
  line(out, "t=0 0");
  if (!s.bundleMids.empty()) {
    std::string b = "a=group:BUNDLE";
    for (const auto& mid : s.bundleMids) b += " " + mid;
    line(out, b);
  }
  for (const auto& l : s.otherLines) line(out, l);
  if (!s.msidSemantic.empty()) line(out, "a=msid-semantic: " + s.msidSemantic);
  for (const auto& m : s.media) {
    std::string mline = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
    for (const auto& f : m.formats) mline += " " + f;
    line(out, mline);
    line(out, "c=" + m.connection);
    // This fixed line takes the place of any a=rtcp: value, which the parser discards.
    if (m.kind != "application") line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    for (const auto& c : m.candidates) line(out, "a=candidate:" + c);
    if (!m.iceUfrag.empty()) line(out, "a=ice-ufrag:" + m.iceUfrag);
    if (!m.icePwd.empty()) line(out, "a=ice-pwd:" + m.icePwd);
    if (!m.iceOptions.empty()) line(out, "a=ice-options:" + m.iceOptions);
    if (!m.fingerprint.empty()) line(out, "a=fingerprint:" + m.fingerprint);
    if (!m.setup.empty()) line(out, "a=setup:" + m.setup);
    if (!m.mid.empty()) line(out, "a=mid:" + m.mid);
    for (const auto& [id, uri] : m.extmaps) line(out, "a=extmap:" + std::to_string(id) + " " + uri);
    if (!m.direction.empty()) line(out, "a=" + m.direction);
    if (!m.msid.empty()) line(out, "a=msid:" + m.msid);
    if (m.rtcpMux) line(out, "a=rtcp-mux");
    if (m.rtcpRsize) line(out, "a=rtcp-rsize");
    for (const auto& c : m.cryptos) line(out, "a=crypto:" + c);
    for (const auto& c : m.codecs) {
      // An entry without a name had no rtpmap line; its feedback and fmtp lines are skipped along
      // with it.
      if (c.name.empty()) continue;
      std::string map = "a=rtpmap:" + std::to_string(c.payloadType) + " " + c.name + "/" +
                        std::to_string(c.clockRate);
      if (c.channels > 0) map += "/" + std::to_string(c.channels);
      line(out, map);
      for (const auto& fb : c.feedback)
        line(out, "a=rtcp-fb:" + std::to_string(c.payloadType) + " " + fb);
      if (!c.fmtp.empty()) line(out, "a=fmtp:" + std::to_string(c.payloadType) + " " + c.fmtp);
    }
    for (const auto& g : m.ssrcGroups) {
      std::string gl = "a=ssrc-group:" + g.semantics;
      for (uint32_t x : g.ssrcs) gl += " " + std::to_string(x);
      line(out, gl);
    }
    // Writes one line per attribute, for example "a=ssrc:5 cname:x" for source 5.
    for (const auto& ss : m.ssrcs)
      for (const auto& [k, v] : ss.attributes)
        line(out, "a=ssrc:" + std::to_string(ss.ssrc) + " " + k + (v.empty() ? "" : ":" + v));
    if (m.sctpPort > 0) line(out, "a=sctp-port:" + std::to_string(m.sctpPort));
    if (m.maxMessageSize > 0) line(out, "a=max-message-size:" + std::to_string(m.maxMessageSize));
    for (const auto& l : m.otherLines) line(out, l);
  }
  return out;
}

std::string randomIceString(size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The alphabet has 64 characters, so indexes 0 to 63 cover it and leave out the terminating
  // zero.
  std::uniform_int_distribution<int> d(0, 63);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kAlphabet[d(rng())];
  return s;
}

// Has the form of a certificate's SHA-256 fingerprint but is not computed from one: 32 random
// bytes as 64 hex digits with 31 colons. A byte of 58 is 0x3A and appears as "3A".
std::string randomFingerprint() {
  static const char kHex[] = "0123456789ABCDEF";
  std::uniform_int_distribution<int> d(0, 255);
  std::string s = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    int b = d(rng());
    if (i) s += ':';
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string randomSdesKey() {
  // The key protects media, so it comes from the cryptographic generator.
  auto keySalt = generateSdesKeySalt();
  // Callers must check for an empty string, which means that no key could be generated.
  if (!keySalt) return {};
  return sdesInlineKey(*keySalt);
}

uint32_t randomSsrc() {
  // The range leaves out 0 and 0xffffffff, so a caller can use 0 for "no source".
  std::uniform_int_distribution<uint32_t> d(1, 0xfffffffe);
  return d(rng());
}

}  // namespace platform::rtc
