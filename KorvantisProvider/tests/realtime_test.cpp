// The broadcast channel as the provider hears it: frames on the socket, the
// messages in them, and where the channel is.
#include <gtest/gtest.h>

#include "change_listener.h"
#include "models.h"
#include "websocket.h"

using namespace korvantis;
namespace ws = korvantis::websocket;
namespace fp = fileprovider;

namespace {

// A frame as a server sends it: unmasked, final unless told.
std::string server_frame(uint8_t first_byte, std::string_view payload) {
  // The header is the given first byte, then the length. Every payload in these tests is at most
  // 126 bytes, well within the two length forms written here.
  std::string out(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    // A length up to 125 fits in the second byte and leaves its top bit, the mask flag, clear.
    out.push_back(static_cast<char>(payload.size()));
  } else {
    // The marker 126 says that the real length follows in two bytes, high byte first: a payload of
    // 126 gives 126, 0x00, 0x7E.
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  return out + std::string(payload);
}

}  // namespace

// The sizes sit on both sides of each change of length form: up to 125 in the second byte, up to
// 65535 in two more bytes, beyond that in eight.
TEST(WebSocketFrames, EveryLengthFormArrivesWholeHoweverTheBytesAreCut) {
  const std::array<uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    std::string payload(size, '\0');
    // The bytes run 3, 10, 17 and so on, wrapping at 256, so neighbours differ and a lost, shifted
    // or wrongly unmasked byte shows in the comparison.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const std::string frame = ws::encode_frame(ws::Opcode::binary, payload, mask);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]) & 0x80, 0x80) << "a client's frames are masked";
    // Cuts of one and three bytes split the length and the mask as well as the payload. Even an
    // empty payload leaves a frame of six bytes, two of header and four of mask, so the step is
    // never zero.
    for (size_t cut : {frame.size(), size_t{1}, size_t{3}, size_t{4096}}) {
      ws::Decoder decoder;
      for (size_t at = 0; at < frame.size(); at += cut) {
        // Asked before each piece is fed, the decoder must hold back a frame that still lacks its
        // tail.
        ASSERT_FALSE(decoder.next()) << size << " bytes, cut every " << cut << ": too early at " << at;
        decoder.feed(std::string_view(frame).substr(at, cut));
      }
      auto got = decoder.next();
      ASSERT_TRUE(got) << size << " bytes, cut every " << cut;
      EXPECT_EQ(got->opcode, ws::Opcode::binary);
      // Compared inside EXPECT_TRUE, so a mismatch doesn't print up to 200000 raw bytes.
      EXPECT_TRUE(got->payload == payload) << size << " bytes, cut every " << cut;
      EXPECT_FALSE(decoder.failed());
    }
  }
}

TEST(WebSocketFrames, FragmentsJoinAndControlFramesPassBetweenThem) {
  ws::Decoder decoder;
  // 0x80 marks a final frame and the low four bits are the opcode: 0x01 opens a text, 0x00
  // continues it, 0x80 ends it, and 0x89 is a whole ping. The ping comes out first although the
  // text began earlier, because the text is complete only at the fourth frame.
  decoder.feed(server_frame(0x01, "Hel") + server_frame(0x89, "are you there") + server_frame(0x00, "lo, ") +
               server_frame(0x80, "world") + server_frame(0x81, "next"));
  auto ping = decoder.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, ws::Opcode::ping);
  EXPECT_EQ(ping->payload, "are you there");
  auto text = decoder.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->opcode, ws::Opcode::text);
  EXPECT_EQ(text->payload, "Hello, world");
  auto next = decoder.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "next");
  EXPECT_FALSE(decoder.next());
}

TEST(WebSocketFrames, AStreamOutsideTheProtocolFailsForGood) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // 0xC1 is a final text frame with the extra bit 0x40, 0x83 carries the unassigned opcode 3, and
  // 0x09 is a ping without the final bit.
  const Case cases[] = {
      {"a reserved bit", server_frame(0xC1, "x")},
      {"an unknown opcode", server_frame(0x83, "x")},
      {"a control frame over 125 bytes", server_frame(0x89, std::string(126, 'p'))},
      {"a fragmented control frame", server_frame(0x09, "p")},
      {"a continuation of nothing", server_frame(0x80, "x")},
      {"a new message inside another", server_frame(0x01, "a") + server_frame(0x81, "b")},
      {"a message over the limit", server_frame(0x81, std::string(17, 'x'))},
      {"fragments over the limit together", server_frame(0x01, std::string(9, 'x')) + server_frame(0x80, std::string(9, 'x'))},
  };
  for (const auto& c : cases) {
    // With a limit of 16, a payload of 17 is too long alone, while two fragments of 9 each pass
    // and break it only as a sum of 18.
    ws::Decoder decoder(16);
    decoder.feed(c.bytes);
    // Drained first, so that anything readable before the fault is taken and the decoder has met
    // the fault when failed() is asked.
    while (decoder.next()) {
    }
    EXPECT_TRUE(decoder.failed()) << c.what;
    decoder.feed(server_frame(0x81, "fine"));
    EXPECT_FALSE(decoder.next()) << c.what << ": nothing is read after the stream broke";
  }
}

TEST(WebSocketFrames, TheHandshakeAnswerIsTheOneTheProtocolDefines) {
  // The key is hashed as the text it is, not decoded first: the answer is the base64 of the SHA-1
  // over the key followed by the protocol's fixed GUID.
  EXPECT_EQ(ws::accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ChannelMessages, DriveEventsNameTheEntryAndTheFolderItIsIn) {
  const auto root = fp::ItemIdentifier::root_container();
  auto id = [](const char* t) { return fp::ItemIdentifier(t); };
  struct Case {
    const char* what;
    std::string message;
    ItemChanges expected;
  };
  // An event counts with or without its namespace, and its data may be an object or a string
  // holding JSON. Ids may be numbers or digit strings: id 5 with parent_id 3 gives the pair "5",
  // "3", and a null or absent parent means the root. Whatever can't be used gives an empty result,
  // not an error.
  const std::vector<Case> cases = {
      {"created, data as text", R"({"event":"App\\Events\\DriveEntryCreated","data":"{\"id\":5,\"parent_id\":3}"})",
       {{id("5"), id("3")}}},
      {"at the top level", R"({"event":"App\\Events\\DriveEntryUpdated","data":"{\"id\":5,\"parent_id\":null}"})",
       {{id("5"), root}}},
      {"no folder named", R"({"event":"DriveEntryDeleted","data":{"entry_id":"8"}})", {{id("8"), root}}},
      {"several entries", R"({"event":"App\\Events\\DriveEntryForceDeleted","data":{"entries":[{"id":1,"parent_id":2},{"id":3}]}})",
       {{id("1"), id("2")}, {id("3"), root}}},
      {"another kind of event", R"({"event":"App\\Events\\UserUpdated","data":"{\"id\":1}"})", {}},
      {"the protocol's own", R"({"event":"pusher:pong","data":{}})", {}},
      {"no id", R"({"event":"App\\Events\\DriveEntryCreated","data":"{\"parent_id\":3}"})", {}},
      {"an id that is no number", R"({"event":"App\\Events\\DriveEntryCreated","data":{"id":"1e3"}})", {}},
      {"data that is not JSON", R"({"event":"App\\Events\\DriveEntryCreated","data":"{oops"})", {}},
      {"not JSON", "DriveEntryCreated", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_changes_in(c.message), c.expected) << c.what;
}

TEST(ChannelEndpoint, TheSettingsSayWhereTheSocketIs) {
  // Only the host of this address can end up in a channel's URL; its port and path don't carry
  // over.
  const std::string service = "http://127.0.0.1:8123/api/client/v1/";
  const std::string tail = "?protocol=7&client=korvantis-provider&version=1.0";
  struct Case {
    const char* what;
    std::string settings;
    std::optional<std::string> url;
  };
  // A missing scheme means https, a missing port 443, and a missing "enabled" or "driver" doesn't
  // turn the channel off. The key is percent-encoded as a path segment, so "a b" becomes a%20b.
  const std::vector<Case> cases = {
      {"the service's own channel",
       R"({"broadcast":{"enabled":true,"driver":"reverb","reverb":{"app_key":"k","host":"127.0.0.1","port":8123,"scheme":"http"}}})",
       "http://127.0.0.1:8123/app/k" + tail},
      {"TLS on its default port", R"({"broadcast":{"driver":"reverb","reverb":{"app_key":"k","host":"ws.example.org"}}})",
       "https://ws.example.org:443/app/k" + tail},
      {"no host: the service's", R"({"broadcast":{"reverb":{"app_key":"a b","port":9,"scheme":"http"}}})",
       "http://127.0.0.1:9/app/a%20b" + tail},
      {"an IPv6 host", R"({"broadcast":{"reverb":{"app_key":"k","host":"::1","port":9,"scheme":"http"}}})",
       "http://[::1]:9/app/k" + tail},
      {"a hosted cluster", R"({"broadcast":{"driver":"pusher","pusher":{"app_key":"k","cluster":"eu"}}})",
       "https://ws-eu.pusher.com:443/app/k" + tail},
      {"turned off", R"({"broadcast":{"enabled":false,"reverb":{"app_key":"k"}}})", std::nullopt},
      {"no key", R"({"broadcast":{"reverb":{"host":"h"}}})", std::nullopt},
      {"a driver of another protocol", R"({"broadcast":{"driver":"ably","ably":{"app_key":"k"}}})", std::nullopt},
      {"no broadcast block", R"({"registration_enabled":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Settings without a usable channel must still decode; their lack of one shows only as an
    // empty URL below.
    auto endpoint = decode_body<BroadcastEndpointDTO>(c.settings);
    ASSERT_TRUE(endpoint) << c.what << ": " << endpoint.error().describe();
    EXPECT_EQ(channel_url(endpoint.value(), service), c.url) << c.what;
  }
  // A key of the wrong type is a decoding error, unlike a missing key, which just means no
  // channel.
  EXPECT_FALSE(decode_body<BroadcastEndpointDTO>(R"({"broadcast":{"reverb":{"app_key":7}}})")) << "strict as the rest";
}

TEST(Account, LimitAndUse) {
  auto a = decode_body<AccountDTO>(R"({"data":{"id":4,"storage_limit":1000,"used_storage":250,"email":"x"}})");
  ASSERT_TRUE(a) << a.error().describe();
  EXPECT_EQ(a.value().id, 4);
  EXPECT_EQ(a.value().storageLimit, 1000);
  EXPECT_EQ(a.value().usedStorage, 250);
  // A null limit stays empty instead of becoming 0, which would read as no room at all, whereas an
  // absent use counts as 0.
  auto unlimited = decode_body<AccountDTO>(R"({"data":{"id":4,"storage_limit":null}})");
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited.value().storageLimit, std::nullopt);
  EXPECT_EQ(unlimited.value().usedStorage, 0);
  EXPECT_FALSE(decode_body<AccountDTO>(R"({"id":4})")) << "the user endpoint wraps the account in data";
}
