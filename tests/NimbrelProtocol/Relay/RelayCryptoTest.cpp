#include "NimbrelProtocol/Relay/RelayCrypto.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayPrimitives.hpp"

namespace nimbrel::relay_crypto_test {
namespace {

using namespace nimbrel::relay;

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

X25519PrivateKey key(std::string_view hexRaw) {
  return *X25519PrivateKey::fromRaw(unhex(hexRaw));
}

// RFC 7748 section 6.1: Alice's and Bob's keys and their shared secret.
constexpr std::string_view kAlice =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kBob =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublicBase64 = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

TEST(RelayPrimitives, Rfc7748X25519) {
  EXPECT_EQ(hex(*primitives::x25519PublicKey(unhex(kAlice))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*primitives::x25519PublicKey(unhex(kBob))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = primitives::x25519(
      unhex(kAlice), unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(RelayPrimitives, Rfc5869Case1) {
  auto okm = primitives::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                    unhex("000102030405060708090a0b0c"),
                                    unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(RelayPrimitives, Rfc8439AeadVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string keyBytes =
      unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = unhex("070000004041424344454647");
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto sealed = primitives::chachaPolySeal(keyBytes, nonce, aad, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = primitives::chachaPolyOpen(keyBytes, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

// Computed once with Python's `cryptography` package (X25519PrivateKey.exchange, HKDF with
// SHA256, ChaCha20Poly1305), independently of this code: phone ephemeral = RFC 7748 Alice,
// Mac static = RFC 7748 Bob, Mac ephemeral = bytes 0x01..0x20, salt "nimbrel-relay-stream-1",
// info = ephP || ephM || staticM, keying material = dhStatic || dhEph.
TEST(RelayHandshake, KnownAnswerWithInjectedEphemeralKeys) {
  const X25519PrivateKey macEphemeral = key(
      hex("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
          "\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20"));
  auto phone = RelayHandshake::Phone::make(kBobPublicBase64, key(kAlice));
  ASSERT_TRUE(phone);
  EXPECT_EQ(hex(phone->hello()),
            "018520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto accepted = RelayHandshake::accept(phone->hello(), key(kBob), macEphemeral);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(hex(accepted->reply),
            "0207a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  const std::string toMac = "12c8beef0e200c2da1d60e055135a08ec4a7cc2d43469f1ee65d0e317bd2d339";
  const std::string toPhone = "da84cb26b6506b6302ba95cc13e581e73cd9164d18e1715c7e364871dbffc67d";
  EXPECT_EQ(hex(accepted->channel->receiveKey()), toMac);
  EXPECT_EQ(hex(accepted->channel->sendKey()), toPhone);
  auto phoneChannel = phone->finish(accepted->reply);
  ASSERT_TRUE(phoneChannel);
  EXPECT_EQ(hex((*phoneChannel)->sendKey()), toMac);
  EXPECT_EQ(hex((*phoneChannel)->receiveKey()), toPhone);

  auto first = (*phoneChannel)->seal("GET /v1/status");
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(*first), "8969477a76d124eac90a26a668fe30d71fd070205bb6f3ca68eac3773ec7");
  ASSERT_TRUE(accepted->channel->seal("skipped"));
  auto second = accepted->channel->seal("HTTP/1.1 200 OK");
  ASSERT_TRUE(second);  // counter 1: nonce 01 00 .. 00
  EXPECT_EQ(hex(*second), "f0cb851442c05e4b2498081b306535eee158e51ad1eede4e8219c856395032");
}

struct Pair {
  std::shared_ptr<RelayChannel> phone;
  std::shared_ptr<RelayChannel> mac;
};

Pair handshake() {
  auto staticKey = *X25519PrivateKey::generate();
  auto phone = *RelayHandshake::Phone::make(base64Encode(*staticKey.publicKey()));
  auto accepted = *RelayHandshake::accept(phone.hello(), staticKey);
  return {*phone.finish(accepted.reply), accepted.channel};
}

std::optional<RelayCryptoError> failure(const Error& error) {
  return cryptoErrorOf(error);
}

TEST(RelayHandshake, MalformedMessagesAndKeys) {
  auto staticKey = *X25519PrivateKey::generate();
  const std::string macKey = base64Encode(*staticKey.publicKey());
  auto phone = *RelayHandshake::Phone::make(macKey);
  const std::string hello = phone.hello();
  std::string tagged = hello;
  tagged[0] = 0x02;
  for (const std::string& bad : {hello.substr(0, 32), hello + "x", tagged, std::string()}) {
    auto accepted = RelayHandshake::accept(bad, staticKey);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(failure(accepted.error()), RelayCryptoError::badFrame) << bad.size();
  }
  // An all-zero phone key gives an all-zero shared secret: the key agreement refuses it.
  auto zero = RelayHandshake::accept(std::string(1, '\x01') + std::string(32, '\0'), staticKey);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, kKeyAgreementFailed);

  auto accepted = *RelayHandshake::accept(hello, staticKey);
  std::string wrongReply = accepted.reply;
  wrongReply[0] = 0x01;
  auto finished = phone.finish(wrongReply);
  ASSERT_FALSE(finished);
  EXPECT_EQ(failure(finished.error()), RelayCryptoError::badFrame);

  const std::string thirtyOne = base64Encode(std::string(31, 'a'));
  const std::string thirtyThree = base64Encode(std::string(33, 'a'));
  for (const std::string& bad : {std::string("not base64!"), " " + macKey, macKey + "\n",
                                 macKey.substr(0, 20) + "\n" + macKey.substr(20), thirtyOne,
                                 thirtyThree, macKey.substr(0, 43)}) {
    auto made = RelayHandshake::Phone::make(bad);
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(failure(made.error()), RelayCryptoError::badKey) << bad;
  }
}

TEST(RelayChannel, CrossedKeysFramesAndCounters) {
  Pair pair = handshake();
  EXPECT_EQ(pair.phone->sendKey(), pair.mac->receiveKey());
  EXPECT_EQ(pair.phone->receiveKey(), pair.mac->sendKey());
  EXPECT_NE(pair.phone->sendKey(), pair.phone->receiveKey());

  auto frame = *pair.phone->seal("hello");
  EXPECT_EQ(frame.size(), 5u + 16u);
  // Its own side cannot open it: the directions use different keys.
  auto own = pair.phone->open(frame);
  ASSERT_FALSE(own);
  EXPECT_EQ(failure(own.error()), RelayCryptoError::decryptFailed);

  auto tooShort = pair.mac->open(std::string(15, 'x'));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(failure(tooShort.error()), RelayCryptoError::badFrame);
  std::string flipped = frame;
  flipped[2] ^= 1;
  auto tampered = pair.mac->open(flipped);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(failure(tampered.error()), RelayCryptoError::decryptFailed);
  EXPECT_EQ(pair.mac->received(), 0u);
  // After the failed opens the genuine frame still opens; a replay of it does not.
  EXPECT_EQ(*pair.mac->open(frame), "hello");
  auto replay = pair.mac->open(frame);
  ASSERT_FALSE(replay);
  EXPECT_EQ(failure(replay.error()), RelayCryptoError::decryptFailed);

  auto empty = *pair.mac->seal("");
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(*pair.phone->open(empty), "");
  EXPECT_EQ(pair.mac->sent(), 1u);
  EXPECT_EQ(pair.phone->received(), 1u);
}

TEST(RelayChannel, ALostOrReorderedFrameStopsTheDirection) {
  Pair pair = handshake();
  auto a = *pair.phone->seal("a");
  auto b = *pair.phone->seal("b");
  EXPECT_FALSE(pair.mac->open(b));
  EXPECT_EQ(*pair.mac->open(a), "a");
  EXPECT_EQ(*pair.mac->open(b), "b");
  (void)*pair.phone->seal("lost");
  EXPECT_FALSE(pair.mac->open(*pair.phone->seal("after")));
}

TEST(RelayBase64, StrictStandardForm) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  EXPECT_EQ(base64Decode(""), "");
  for (const char* bad : {"Zm8", "Zm9v\n", "Zm 9v", "Zm-_", "=Zm8", "Z===", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::relay_crypto_test
