// Control messages and the push reply: cutting, the two fixed errors, AUTH_PENDING timeouts,
// the option table and the merge rules.

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/push.h"

namespace engine::transport::openvpn {
namespace {

// Builds the wire form: each part gets its zero byte, while tail is added without one to stand for
// a message cut off in mid-read.
Bytes Msgs(std::initializer_list<std::string> parts, std::string tail = "") {
  Bytes b;
  for (const auto& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::vector<std::string> Texts(const std::vector<Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

TEST(OpenVPNPush, SplitAndErrors) {
  // The empty string between two zero bytes must come out as a message of its own, and the
  // unfinished tail must not.
  auto s = splitControlMessages(Msgs({"INFO,a", ""}, "PUSH_RE"));
  EXPECT_EQ(s.messages, (std::vector<std::string>{"INFO,a", ""}));
  EXPECT_EQ(std::string(s.rest.begin(), s.rest.end()), "PUSH_RE");
  // With no zero byte at all, everything is rest and no message is made up.
  auto none = splitControlMessages(Msgs({}, "abc"));
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.rest.size(), 3u);

  struct Case {
    const char* name;
    Bytes in;
    const char* want;  // "" = no error
    // The fixed error the result must wrap, or null when only the text is checked.
    const Error* sentinel;
  };
  // The first case puts the failure after a valid reply and ends it with " \n", which must be
  // trimmed from the text. The second has no closing zero byte, so there is no error yet. The last
  // pushes 16777216, one above the 24-bit limit, and wraps neither fixed error.
  const Case cases[] = {
      {"auth failed after a reply", Msgs({"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", "AUTH_FAILED,bad credentials \n"}),
       "openvpn authentication failed: AUTH_FAILED,bad credentials", &ErrAuthFailed},
      {"auth failed not complete yet", Msgs({"INFO,x"}, "AUTH_FAILED,bad"), "", nullptr},
      {"restart", Msgs({"RESTART,server restarting"}), "openvpn server terminated the control session: RESTART,server restarting",
       &ErrServerTerminated},
      {"halt", Msgs({"HALT"}), "openvpn server terminated the control session: HALT", &ErrServerTerminated},
      {"info", Msgs({"INFO,hello"}), "", nullptr},
      {"bad reply", Msgs({"PUSH_REPLY,peer-id 16777216"}),
       "invalid openvpn push reply: parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range",
       nullptr},
  };
  for (const auto& c : cases) {
    Error e = controlMessageError(c.in);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(e, *c.sentinel)) << c.name;
      // The other fixed error must not match, since callers could not tell a refused login from a
      // server shutdown otherwise.
      EXPECT_FALSE(Is(e, c.sentinel == &ErrAuthFailed ? ErrServerTerminated : ErrAuthFailed)) << c.name;
    }
  }
}

TEST(OpenVPNPush, ContinuationAndAuthPending) {
  // push-continuation 2 announces another part, so the reply is there but not complete.
  auto first = takePushReply(Msgs({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2"}));
  ASSERT_TRUE(first.reply);
  EXPECT_FALSE(first.complete);
  // complete is judged per call: this part ends with 1 and counts as complete without knowing the
  // first, so joining the two is left to mergePushReply.
  auto second = takePushReply(Msgs({"PUSH_REPLY,route 10.2.0.0 255.255.0.0,ifconfig 10.8.0.2 255.255.255.0,push-continuation 1"}));
  EXPECT_TRUE(second.complete);
  auto merged = mergePushReply(first.reply, second.reply);
  EXPECT_EQ(Texts(merged->Routes), (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  // The newer part is a real PUSH_REPLY, so its 1 replaces the older 2.
  EXPECT_EQ(merged->PushContinuation, 1);
  // The same two parts in one read, with the start of a third message behind them: they are merged
  // inside the call and "PUSH" is handed back.
  auto both = takePushReply(Msgs({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2",
                                  "PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 1"},
                                 "PUSH"));
  EXPECT_TRUE(both.complete);
  EXPECT_EQ(both.reply->Routes.size(), 2u);
  EXPECT_EQ(std::string(both.rest.begin(), both.rest.end()), "PUSH");
  // The valid ifconfig before the failure must not leak out as a usable reply.
  auto failed = takePushReply(Msgs({"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", "AUTH_FAILED"}));
  EXPECT_FALSE(failed.reply);
  EXPECT_FALSE(failed.complete);

  struct Case {
    const char* text;
    int seconds;
  };
  // Covers the default of 60, the cap of 1800 for 7200 and for a number beyond 64 bits, a value
  // that is no number, the last of two timeouts winning, and a one-word part before the timeout
  // being skipped.
  const Case cases[] = {{"AUTH_PENDING,timeout 300", 300}, {"AUTH_PENDING,timeout 7200", 1800}, {"AUTH_PENDING", 60},
                        {"AUTH_PENDING,timeout abc", 60}, {"AUTH_PENDING,timeout 99999999999999999999999", 1800},
                        {"AUTH_PENDING,timeout 10,timeout 20", 20}, {"AUTH_PENDING,openurl,timeout 5", 5}};
  for (const auto& c : cases) {
    auto r = parseAuthPendingTimeout(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->AuthPendingTimeout, std::chrono::seconds(c.seconds)) << c.text;
    EXPECT_TRUE(r->pushHasAuthPending());
  }
  // Any other keyword is an error, not a pending state with the default timeout.
  EXPECT_FALSE(parseAuthPendingTimeout("INFO"));
  auto pending = takePushReply(Msgs({"AUTH_PENDING,timeout 5"}));
  ASSERT_TRUE(pending.reply);
  EXPECT_FALSE(pending.complete);
  // This is how a caller can tell a reply made only of AUTH_PENDING from pushed settings.
  EXPECT_FALSE(pending.reply->HasPushReply);
  // One fixed start time lets the deadline be compared exactly, with no tolerance for the clock.
  const SteadyTime t0 = SteadyClock::now();
  anchorAuthPendingDeadline(&*pending.reply, t0);
  EXPECT_EQ(pending.reply->authPendingUntil, t0 + std::chrono::seconds(5));
  anchorAuthPendingDeadline(&*pending.reply, t0 + std::chrono::seconds(100));  // not moved
  EXPECT_EQ(pending.reply->authPendingUntil, t0 + std::chrono::seconds(5));
}

TEST(OpenVPNPush, Options) {
  // The two zeros are added as a counted string because a literal would end at its first zero.
  // Mixed into the good options are an empty one, a route with a broken mask, a route with a bad
  // address, and options the parser does not know; none of them may fail the reply.
  auto r = parsePushReplyInner(
      std::string("PUSH_REPLY,route 10.0.0.0 255.0.0.0,route 192.168.0.0 255.0.255.0,ifconfig 10.8.0.6 10.8.0.5,"
                  "peer-id 3,cipher AES-256-GCM,topology subnet,,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN example,"
                  "route-ipv6 fd00::/64,ifconfig-ipv6 fd00::1000/64 fd00::1,data-ciphers AES-256-GCM:AES-128-GCM,"
                  "auth-token T,auth-token-user dXNlcg==,redirect-gateway def1,block-ipv6,route bad 255.0.0.0") +
      std::string(2, '\0'));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Texts(r->Routes), (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
  EXPECT_EQ(Texts(r->Prefixes), (std::vector<std::string>{"10.8.0.6/32", "fd00::1000/64"}));
  EXPECT_EQ(r->PeerID, 3u);
  EXPECT_EQ(r->Cipher, "AES-256-GCM");
  // Only the DNS form of dhcp-option is taken; the DOMAIN one adds nothing.
  ASSERT_EQ(r->DNS.size(), 1u);
  EXPECT_EQ(r->DNS[0].String(), "10.8.0.1");
  EXPECT_EQ(r->DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM"}));
  EXPECT_EQ(r->AuthTokenPass, "T");
  EXPECT_EQ(r->AuthTokenUser, "user");
  EXPECT_TRUE(r->Redirect && r->BlockIPv6);
  EXPECT_NE(r->Raw.back(), 0);  // trailing zeros gone
  auto tok = r->AuthToken();
  // ok depends on the password alone; a user name without one would not make a token.
  EXPECT_TRUE(tok.ok && tok.pass == "T");

  struct Case {
    const char* text;
    const char* err;      // nullptr: accepted
    const char* prefix;   // the expected first prefix when accepted
  };
  // 16777215 and 16777216 lie on either side of the peer-id limit. push-continuation fails for a
  // value above 2, for no value and for two values, the last two with a text that names no value.
  const Case cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", nullptr, "10.8.0.2/24"},  // not masked
      {"PUSH_REPLY,ifconfig fd00::2 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask", nullptr},
      {"PUSH_REPLY,ifconfig x 255.255.255.0", "parse pushed ipv4 address \"x\": ParseAddr(\"x\"): unable to parse IP", nullptr},
      {"PUSH_REPLY,peer-id 16777216", "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range", nullptr},
      {"PUSH_REPLY,peer-id 16777215", nullptr, nullptr},
      {"PUSH_REPLY,push-continuation 3", "invalid push-continuation \"3\"", nullptr},
      {"PUSH_REPLY,push-continuation", "invalid push-continuation", nullptr},
      {"PUSH_REPLY,push-continuation 1 2", "invalid push-continuation", nullptr},
      {"PUSH_REPLY,ifconfig-ipv6 nonsense", "parse pushed ipv6 address \"nonsense\": netip.ParsePrefix(\"nonsense\"): invalid prefix", nullptr},
      {"PUSH_REPLY,auth-token-user !!", nullptr, nullptr},
      {"INFO,x", "unexpected openvpn push message \"INFO,x\"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = parsePushReplyInner(c.text);
    if (c.err) {
      ASSERT_FALSE(p) << c.text;
      if (std::string(c.text).find("auth-token-user") == std::string::npos) {
        EXPECT_EQ(p.error().Message(), c.err) << c.text;
      }
      continue;
    }
    // Its text comes partly from the base64 decoder, so only the prefix added by the parser is
    // compared.
    if (std::string(c.text).find("auth-token-user") != std::string::npos) {
      EXPECT_FALSE(p) << "bad base64 fails the reply";
      if (!p) {
        EXPECT_TRUE(p.error().Message().starts_with("decode auth-token-user: ")) << p.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    if (c.prefix) {
      EXPECT_EQ(p->Prefixes.at(0).String(), c.prefix);
    }
  }
  // Length 0 is a valid mask, which a default route needs, and must stay distinct from the -1 of a
  // broken one.
  EXPECT_EQ(ipv4MaskSize(IP::V4(0, 0, 0, 0)), 0);
  EXPECT_EQ(ipv4MaskSize(IP::V4(255, 255, 255, 255)), 32);
  EXPECT_EQ(ipv4MaskSize(IP::V4(255, 0, 255, 0)), -1);
  // Called directly, the route parser reports the error that parsePushReplyInner swallows when it
  // drops such a route.
  auto badmask = parseIPv4Route("192.168.0.0", "255.0.255.0");
  EXPECT_TRUE(!badmask && badmask.error().Message() == "invalid route mask \"255.0.255.0\"");
}

// The second reply lacks a peer-id, cipher and token, so those must come from the first, while its
// redirect-gateway must be added.
TEST(OpenVPNPush, Merge) {
  auto a = parsePushReplyInner("PUSH_REPLY,peer-id 5,dhcp-option DNS 10.8.0.1,cipher AES-128-GCM,auth-token A");
  auto b = parsePushReplyInner("PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.2,redirect-gateway");
  auto m = mergePushReply(*a, *b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PeerID, 5u);  // the newer has none
  EXPECT_EQ(m->DNS.size(), 2u);
  EXPECT_EQ(m->Cipher, "AES-128-GCM");
  EXPECT_EQ(m->AuthTokenPass, "A");
  EXPECT_TRUE(m->Redirect);
  // Raw is not joined; it stays the text of the newer reply.
  EXPECT_EQ(m->Raw, b->Raw);
  auto pending = parseAuthPendingTimeout("AUTH_PENDING,timeout 7");
  // The usual order of a delayed login: the pending state comes first, then the real reply, which
  // must not wipe the timeout.
  auto with = mergePushReply(*pending, *b);
  EXPECT_EQ(with->AuthPendingTimeout, std::chrono::seconds(7));  // the newer carries none
  EXPECT_TRUE(with->HasPushReply);
  auto only = mergePushReply(std::nullopt, *a);
  EXPECT_EQ(only->PeerID, 5u);
  // Two absent replies stay absent; no empty reply is created.
  EXPECT_FALSE(mergePushReply(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace engine::transport::openvpn
