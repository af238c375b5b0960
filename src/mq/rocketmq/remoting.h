#pragma once
// The remoting protocol's frames and records: commands (length-prefixed frames holding a
// JSON header and a body), message properties, stored messages as the broker returns them
// from a pull, and request signatures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::rocketmq {

// Request codes used by the client and served by the test peer.
enum Code : int32_t {
  kSendMessage = 10,
  kPullMessage = 11,
  kQueryConsumerOffset = 14,
  kUpdateConsumerOffset = 15,
  kGetMaxOffset = 30,
  kHeartBeat = 34,
  kUnregisterClient = 35,
  kConsumerSendMsgBack = 36,
  kGetConsumerListByGroup = 38,
  kNotifyConsumerIdsChanged = 40,
  kGetRouteInfoByTopic = 105,
  kPushReplyMessageToClient = 326,
};

// Response codes.
enum Response : int32_t {
  kSuccess = 0,
  kSystemError = 1,
  kFlushDiskTimeout = 10,
  kSlaveNotAvailable = 11,
  kFlushSlaveTimeout = 12,
  kTopicNotExist = 17,
  kPullNotFound = 19,
  kPullRetryImmediately = 20,
  kPullOffsetMoved = 21,
  kQueryNotFound = 22,
};

constexpr int32_t kFlagResponse = 1;
constexpr int32_t kFlagOneway = 2;

struct Command {
  int32_t code = 0;
  std::string language = "CPP";
  int32_t version = 0;
  int32_t opaque = 0;
  int32_t flag = 0;
  std::string remark;
  std::map<std::string, std::string> ext;
  std::string body;

  bool IsResponse() const { return flag & kFlagResponse; }
  std::string Ext(const std::string& key) const {
    auto it = ext.find(key);
    return it == ext.end() ? std::string() : it->second;
  }
};

// The frame: total length (4 bytes, big-endian, of what follows), header length with the
// serialisation type (0, JSON) in its top byte, the JSON header, the body.
std::string EncodeCommand(const Command& c);
// Decodes one frame's content (what follows the total length). False with a reason.
bool DecodeCommand(std::string_view frame, Command& c, std::string& error);
// The largest frame accepted from a peer.
constexpr uint32_t kMaxFrame = 16 * 1024 * 1024;

// Message properties: name \x01 value \x02, in the order given.
std::string EncodeProperties(const std::vector<std::pair<std::string, std::string>>& props);
std::map<std::string, std::string> DecodeProperties(std::string_view text);

// A stored message as a pull returns it.
struct StoredMessage {
  int32_t queueId = 0;
  int32_t flag = 0;
  int64_t queueOffset = 0;
  int64_t commitLogOffset = 0;
  int32_t sysFlag = 0;
  int64_t bornTimestamp = 0;
  std::string bornHost;  // 4 address bytes and a 4-byte port
  int64_t storeTimestamp = 0;
  std::string storeHost;
  int32_t reconsumeTimes = 0;
  int64_t preparedTransactionOffset = 0;
  std::string body;  // as stored (compressed when sysFlag has kCompressedFlag)
  std::string topic;
  std::string properties;
};

constexpr int32_t kCompressedFlag = 0x1;
constexpr int32_t kBatchFlag = 0x10;
constexpr uint32_t kMessageMagic = 0xdaa320a7;

std::string EncodeStoredMessage(const StoredMessage& m);
// Decodes the concatenated messages of a pull body; false with a reason.
bool DecodeStoredMessages(std::string_view data, std::vector<StoredMessage>& out, std::string& error);
// The offset message id: store host and commit-log offset as 32 upper-case hex digits.
std::string OffsetMessageId(const std::string& storeHost, int64_t commitLogOffset);

// Signs a request for the access key: AccessKey is added to the fields and Signature is
// the Base64 HMAC-SHA1, under the secret key, of the field values in key order followed by
// the body.
void Sign(Command& c, const std::string& accessKey, const std::string& secretKey);
std::string Signature(const Command& c, const std::string& secretKey);

// zlib inflate of a compressed body; false when it is not valid.
bool Inflate(std::string_view in, std::string& out);

}  // namespace zarn::rocketmq
