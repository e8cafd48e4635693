// Times the data-channel engine on received texts beside a plain jsoncpp parse of the same text
// in the same run:
//  - a typical room event (a "publishers" list of four users with audio and video) parsed and
//    dispatched to its callback;
//  - a compressed room event whose zlib stream is 64 KiB, decoded, inflated, parsed and
//    dispatched, and the decoding and inflating alone.
// Prints messages per second and the ratio of the engine's time to the plain parse's.
#include <json/json.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "native/compressed_broadcast.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/rtc_base64.h"

namespace {

constexpr int kRounds = 15;

size_t sink = 0;

// Messages per second of `body` run `count` times.
double rate(int count, const std::function<void()>& body) {
  auto start = bench::Clock::now();
  for (int i = 0; i < count; ++i) body();
  double millis = bench::millisBetween(start, bench::Clock::now());
  return count / (millis / 1000.0);
}

struct Rates {
  double engine;
  double plain;
};

// Median rates of the two bodies, timed in alternating rounds so that both see the same load.
Rates interleaved(int count, const std::function<void()>& engine,
                  const std::function<void()>& plain) {
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(rate(count, engine));
    b.push_back(rate(count, plain));
  }
  return {bench::percentile(a, 0.5), bench::percentile(b, 0.5)};
}

std::string randomText(std::mt19937& generator, size_t length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> index(0, sizeof(kLetters) - 2);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(kLetters[index(generator)]);
  return text;
}

std::string publishersEvent(std::mt19937& generator, int users, size_t nameLength) {
  Json::Value event(Json::objectValue);
  event["event"] = "publishers";
  Json::Value& list = event["publishers"];
  for (int u = 0; u < users; ++u) {
    Json::Value user(Json::objectValue);
    user["userId"] = Json::UInt64(3000000000u + static_cast<unsigned>(u));
    user["nickName"] = randomText(generator, nameLength);
    user["attribute"] = "{\"role\":\"speaker\"}";
    user["display"] = randomText(generator, nameLength);
    for (const char* type : {"audio", "video"}) {
      Json::Value stream(Json::objectValue);
      stream["mid"] = type[0] == 'a' ? "0" : "1";
      stream["type"] = type;
      stream["connected"] = true;
      user["streams"].append(stream);
    }
    list.append(user);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, event);
}

std::string zlibStream(const std::string& text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  out.resize(length);
  return out;
}

// A room event whose zlib stream is just over 64 KiB, and which inflates well below the cap.
std::string eventOf64KiBCompressed() {
  constexpr size_t kTarget = 64 * 1024;
  auto eventOf = [](int users) {
    std::mt19937 generator(11);  // the same users each time, so that sizes grow with the count
    return publishersEvent(generator, users, 24);
  };
  // The fewest users whose stream reaches the target, by bisection.
  int low = 1;
  int high = 2 * static_cast<int>(64 * kTarget / zlibStream(eventOf(64)).size());
  while (low < high) {
    int middle = (low + high) / 2;
    if (zlibStream(eventOf(middle)).size() < kTarget) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return eventOf(low);
}

void print(const char* what, size_t bytes, const Rates& rates) {
  std::printf(
      "%-44s %7zu bytes  engine %10.0f msg/s  plain jsoncpp parse %10.0f msg/s  ratio %.2fx\n",
      what, bytes, rates.engine, rates.plain, rates.plain / rates.engine);
}

void run(RtcDataChannelHandler& handler) {
  std::mt19937 generator(7);
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  auto plainParse = [&reader](const std::string& text) {
    return [&reader, &text] {
      Json::Value root;
      std::string errors;
      reader->parse(text.data(), text.data() + text.size(), &root, &errors);
      sink += root.size();
    };
  };

  std::string typical =
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":)" + publishersEvent(generator, 4, 8) + "}";
  print("typical room event", typical.size(),
        interleaved(
            5000, [&] { handler.ProcessMessage(typical); }, plainParse(typical)));

  std::string inflated = eventOf64KiBCompressed();
  std::string base64 = RTCBase64StringEncoder::base64EncodeString(zlibStream(inflated));
  std::string compressed =
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","compressed":true,"data":")" + base64 + "\"}";
  std::printf("compressed room event: zlib stream %zu bytes, inflated %zu bytes\n",
              zlibStream(inflated).size(), inflated.size());
  print("compressed event, whole path", compressed.size(),
        interleaved(
            20, [&] { handler.ProcessMessage(compressed); }, plainParse(inflated)));
  print("compressed event, decoding and inflating", compressed.size(),
        interleaved(
            20,
            [&] {
              std::string out;
              DecodeCompressedData(base64, out);
              sink += out.size();
            },
            plainParse(inflated)));
}

}  // namespace

int main() {
  auto queue = platform::DispatchQueue::create("dc-bench");
  queue->sync([&] {
    RtcDataChannelHandler handler(queue);
    handler.SetOnPublisherListCallback(
        [](std::vector<PublisherInfo> publishers) { sink += publishers.size(); });
    run(handler);
  });
  std::printf("(ratio: the engine's time per message over the plain parse's; sink %zu)\n", sink);
  return 0;
}
