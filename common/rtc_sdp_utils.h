#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RTCSessionDescription;

// Splits a session description into its session-level lines and its media sections keyed by
// their "a=mid:" value, writes such a split back as text, and computes the two operations that
// partial descriptions need: merging a partial remote offer into the last complete one, and
// reducing a complete local answer to the sections that changed. Lines are separated by "\r\n".
//
// One thread at a time uses an object.
class RTCSDPUtils {
 public:
  using Section = std::vector<std::string>;

  // Holds the split of `sdp`.
  explicit RTCSDPUtils(std::string_view sdp);

  // The session-level lines in input order, without the bundle-group line.
  const std::vector<std::string>& headers() const { return headers_; }
  // Media sections by mid; each begins with its "m=" line and holds no empty lines.
  const std::map<std::string, Section>& streams() const { return streams_; }

  // The text that the current headers and streams make: the headers, a bundle line naming every
  // mid, then every section, mids in ascending numeric order.
  std::string sdpString() const;

  // Adds every section of `partialSdp` (replacing sections with the same mid; never removing
  // one) and returns the merged text. The headers stay those of the last complete text; the
  // text also keeps that text's session lines that follow its bundle line (such as
  // "a=msid-semantic"), and its bundle line leaves out the rejected (port 0) sections.
  std::string createNewSDPWithPartialSDP(std::string_view partialSdp);

  // Returns the sections of `totalSdp` that are new or differ from the held ones, with the
  // complete text's headers and a bundle line naming exactly them; then holds `totalSdp`.
  std::string getPartialSDPWithTotalSDP(std::string_view totalSdp);

  // A description whose video media lines list the payload types that their sections map to
  // `codec` (for example "H264", in any case) first, or `description` itself when there is no
  // video media line or no section maps that codec. A media line of three parts or fewer is
  // left as it is.
  static std::shared_ptr<RTCSessionDescription> descriptionForDescription(
      const std::shared_ptr<RTCSessionDescription>& description, std::string_view codec);
  // The same rewrite on SDP text; returns `sdp` unchanged in the cases above.
  static std::string descriptionForDescription(std::string_view sdp, std::string_view codec);

 private:
  struct Split {
    std::vector<std::string> headers;
    // Session-level lines between the bundle line and the first media line.
    std::vector<std::string> sessionLinesAfterBundle;
    std::map<std::string, Section> streams;
  };
  // What a written text holds: the headers, a bundle line naming `bundled`, the session lines,
  // then the sections of `keys` in that order.
  struct Text {
    const std::vector<std::string>& headers;
    const std::vector<std::string>& sessionLines;
    const std::map<std::string, Section>& streams;
    const std::vector<std::string>& keys;
    const std::vector<std::string>& bundled;
  };
  static Split split(std::string_view sdp);
  static std::vector<std::string> orderedKeys(const std::map<std::string, Section>& streams);
  static std::string write(const Text& text);
  void hold(Split parsed);

  std::vector<std::string> headers_;
  std::vector<std::string> sessionLinesAfterBundle_;
  std::map<std::string, Section> streams_;
};
