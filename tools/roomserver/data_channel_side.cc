#include "tools/roomserver/data_channel_side.h"

#include <json/json.h>

#include <set>

#include "platform/foundation/json.h"
#include "platform/foundation/utf8.h"

namespace roomserver::qrtc {
namespace {

const std::set<std::string, std::less<>> kRequests = {"configure", "pause_resume", "update_streams",
                                                      "unsubscribe"};

// Reads the members of one stream; false, with `error` set, when one has the wrong type.
class StreamReader {
 public:
  explicit StreamReader(std::string* error) : error_(error) {}

  bool read(const Json::Value& item, SignalStream& out) {
    if (!item.isObject()) return fail("a stream that is not an object");
    return text(item, "mid", out.mid) && text(item, "type", out.type) &&
           text(item, "action", out.action) && text(item, "feed_mid", out.feedMid) &&
           truth(item, "sending", out.sending) && truth(item, "receive", out.receive) &&
           truth(item, "pause", out.pause) && signedNumber(item, "mindex", out.mindex) &&
           unsignedNumber(item, "feed_id", out.feedId);
  }

  bool fail(const std::string& what) {
    if (error_) *error_ = what;
    return false;
  }

 private:
  bool text(const Json::Value& item, const char* key, std::string& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonString(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a text");
    out = *value;
    return true;
  }
  bool truth(const Json::Value& item, const char* key, bool& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonBool(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a truth value");
    out = *value;
    return true;
  }
  bool signedNumber(const Json::Value& item, const char* key, int64_t& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonInt64(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a number");
    out = *value;
    return true;
  }
  bool unsignedNumber(const Json::Value& item, const char* key, uint64_t& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonUInt64(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not an unsigned number");
    out = *value;
    return true;
  }

  std::string* error_;
};

// The streams of "update_streams" come grouped by feed; the feed's id stands for each of its
// streams that names none.
bool readFeeds(const Json::Value& data, StreamReader& reader, SignalRequest& out) {
  const Json::Value* feeds = platform::jsonArray(data, "feeds");
  if (!feeds) return data["feeds"].isNull() || reader.fail("\"feeds\" is not a list");
  for (const Json::Value& feed : *feeds) {
    if (!feed.isObject()) return reader.fail("a feed that is not an object");
    auto feedId = platform::jsonUInt64(feed, "id");
    if (!feedId) return reader.fail("a feed without an id");
    const Json::Value* streams = platform::jsonArray(feed, "streams");
    if (!streams) {
      if (!feed["streams"].isNull()) return reader.fail("\"streams\" is not a list");
      continue;
    }
    for (const Json::Value& item : *streams) {
      if (out.streams.size() == kMaxSignalStreams) return reader.fail("too many streams");
      SignalStream stream;
      stream.feedId = *feedId;
      if (!reader.read(item, stream)) return false;
      out.streams.push_back(std::move(stream));
    }
  }
  return true;
}

bool readStreams(const Json::Value& data, StreamReader& reader, SignalRequest& out) {
  const Json::Value* streams = platform::jsonArray(data, "streams");
  if (!streams) return data["streams"].isNull() || reader.fail("\"streams\" is not a list");
  if (streams->size() > kMaxSignalStreams) return reader.fail("too many streams");
  for (const Json::Value& item : *streams) {
    SignalStream stream;
    if (!reader.read(item, stream)) return false;
    out.streams.push_back(std::move(stream));
  }
  return true;
}

}  // namespace

std::optional<SignalRequest> readSignalRequest(std::string_view text, std::string* error) {
  StreamReader reader(error);
  auto refuse = [&](const std::string& what) -> std::optional<SignalRequest> {
    reader.fail(what);
    return std::nullopt;
  };
  // Whatever is read is written back into the response, which must stay valid text.
  if (!platform::isValidUtf8(text)) return refuse("not UTF-8 text");
  auto root = platform::jsonParse(text);
  if (!root || !root->isObject()) return refuse("not a JSON object");
  if (platform::jsonString(*root, "type") != kClientSignal) return refuse("not a signalling text");
  const Json::Value* data = platform::jsonObject(*root, "data");
  if (!data) return refuse("no data");
  SignalRequest request;
  auto name = platform::jsonString(*data, "request");
  if (!name || !kRequests.count(*name)) return refuse("unknown request");
  request.request = *name;
  auto transaction = platform::jsonString(*data, "transaction");
  if (!transaction || transaction->empty()) return refuse("no transaction");
  request.transaction = *transaction;
  auto handle = platform::jsonUInt64(*data, "handle_id");
  if (!handle || *handle == 0) return refuse("no handle");
  request.handleId = *handle;
  bool read = request.request == "update_streams" ? readFeeds(*data, reader, request)
                                                  : readStreams(*data, reader, request);
  if (!read) return std::nullopt;
  return request;
}

std::string signalResponse(const SignalRequest& request,
                           const std::vector<SignalOutcome>& outcomes) {
  Json::Value message(Json::objectValue);
  message["type"] = kClientSignal;
  Json::Value& data = message["data"];
  data["response"] = request.request;
  data["transaction"] = request.transaction;
  data["handleId"] = Json::Value(static_cast<Json::UInt64>(request.handleId));
  Json::Value streams(Json::arrayValue);
  for (const auto& outcome : outcomes) {
    Json::Value item(Json::objectValue);
    item["mid"] = outcome.mid;
    if (!outcome.type.empty()) item["type"] = outcome.type;
    if (request.request == "update_streams") item["action"] = outcome.action;
    item["success"] = outcome.success;
    streams.append(item);
  }
  data["streams"] = streams;
  return platform::jsonCompact(message).value_or("{}") + "\n";
}

}  // namespace roomserver::qrtc
