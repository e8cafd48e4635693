// Median parse, encode and synthesis times per description, for a typical three-section
// publisher offer and for a 16-stream subscriber offer, and the ratio of parse plus encode to
// a bare split of the same text into lines and join of them, timed in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "native/auric_core.h"
#include "native/core_log.h"
#include "native/srs_sdp.h"

namespace {

constexpr int kRuns = 2000;

double micros(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double>& times) {
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

double medianMicros(const std::function<void()>& body, int runs = kRuns) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(micros(body));
  return median(times);
}

// Medians of two bodies timed in turn, so that both see the same load on the machine.
std::pair<double, double> interleavedMedians(const std::function<void()>& first,
                                             const std::function<void()>& second) {
  std::vector<double> a, b;
  for (int i = 0; i < kRuns; ++i) {
    a.push_back(micros(first));
    b.push_back(micros(second));
  }
  return {median(a), median(b)};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t sink = 0;

// The least any reader and writer of the text must do: cut it into lines and put them together.
std::string splitAndJoin(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

void report(const char* name, const std::string& text,
            const std::function<std::optional<std::string>()>& synthesis) {
  SrsSdp parsed;
  if (parsed.parse(text) != kSrsSuccess) {
    std::printf("%s: does not parse\n", name);
    return;
  }
  double parse = medianMicros([&] {
    SrsSdp sdp;
    sink += static_cast<size_t>(sdp.parse(text));
  });
  double encode = medianMicros([&] {
    std::ostringstream os;
    parsed.encode(os);
    sink += os.str().size();
  });
  double synth = medianMicros([&] { sink += synthesis().value_or("").size(); });
  auto [roundTrip, bare] = interleavedMedians(
      [&] {
        SrsSdp sdp;
        sdp.parse(text);
        std::ostringstream os;
        sdp.encode(os);
        sink += os.str().size();
      },
      [&] { sink += splitAndJoin(text).size(); });
  std::printf(
      "%-28s %6zu bytes %3zu sections  parse %8.1f us  encode %8.1f us  synthesis %8.1f us\n", name,
      text.size(), parsed.media.size(), parse, encode, synth);
  std::printf("%-28s parse+encode %8.1f us  split+join %6.1f us  ratio %5.1f (target <= 10)\n", "",
              roundTrip, bare, roundTrip / bare);
}

// One video section with `count` payload types, each with its rtpmap, feedback and fmtp lines:
// the lines that look a payload type up by its number.
std::string wideSection(int count) {
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVPF";
  for (int pt = 0; pt < count; ++pt) text += " " + std::to_string(pt);
  text += "\r\nc=IN IP4 0.0.0.0\r\n";
  for (int pt = 0; pt < count; ++pt) {
    std::string n = std::to_string(pt);
    text += "a=rtpmap:" + n + " H264/90000\r\na=rtcp-fb:" + n + " nack pli\r\na=fmtp:" + n +
            " packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  return text;
}

}  // namespace

int main() {
  setCoreLogThreshold(1 << 30);  // no log output while timing
  std::string offer =
      readFile(std::string(SDP_BENCH_CORPUS_DIR) + "/engine_publisher_offer_dtls.sdp");
  std::string subOffer =
      readFile(std::string(SDP_BENCH_CORPUS_DIR) + "/engine_subscriber_offer_dtls.sdp");
  AuricCore core("dtls", false);
  if (!core.parsePublisherOfferSdp(offer, "h264", "opus", 96, 111) ||
      !core.parseSubscriberAnswerSdp(subOffer, "h264", "opus", 96, 111)) {
    std::printf("facts reading failed\n");
    return 1;
  }
  SyntheSdpParams params = SyntheSdpParams::initWithIp(
      std::string("198.51.100.20"), 30000, "SrvU", "ServerIcePassword0123456", "passive",
      "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:"
      "E1:F0");

  std::vector<uint32_t> audio, video, fec;
  for (uint32_t i = 0; i < 16; ++i) {
    audio.push_back(10000 + i);
    video.push_back(20000 + i);
    fec.push_back(30000 + i);
  }
  auto sixteen = [&] {
    return core.mockSubscriberAnswerSdp(params, audio, video, fec, true, true, true, 16);
  };
  std::string subscriberOffer = sixteen().value_or("");
  std::printf("median of %d runs per figure\n", kRuns);
  report("publisher offer (3 sections)", offer,
         [&] { return core.mockPublisherAnswerSdp(params, true, true, true); });
  report("subscriber offer (16 streams)", subscriberOffer, sixteen);
  report("browser offer (gathered)",
         readFile(std::string(SDP_BENCH_CORPUS_DIR) + "/browser_offer_gathered.sdp"),
         [&] { return core.mockPublisherAnswerSdp(params, true, true, false); });
  // Linear parsing keeps the ratio of a section ten times as wide where it was.
  auto none = [] { return std::optional<std::string>(); };
  report("wide section (100 payloads)", wideSection(100), none);
  report("wide section (1000 payloads)", wideSection(1000), none);
  std::printf("(checksum %zu)\n", sink % 10);
  return 0;
}
