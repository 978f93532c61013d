/*
 * Pins down how the core message and parameter records turn into JSON and back. Each test parses
 * literal text with J, builds a record through fromJson, then checks its fields, its rewritten
 * form or the exception thrown. Comparisons against dump() fix the key order and the nulls as well
 * as the values, so reordering a writer's lines breaks them. The tests share no state and can run
 * in any order.
 */
#include "client/models/core.h"
#include "client/models/test_json.h"

#include <gtest/gtest.h>

#include "client/common/json_read.h"

namespace zup::models {
namespace {

using common::JsonReadError;
using enums::ActionMethod;
using enums::ResultType;

using test::J;

TEST(ActionResult, ReaderTable) {
  struct Case {
    const char* line;
    // When this is false the loop checks just the throw and moves on, so the remaining columns of
    // that row are fillers and mean nothing.
    bool ok;
    ResultType code;
    bool reply;
    bool event;
  };
  // A missing, null or 0 "code" gives success and -1 gives error, while 1 and the text "0" are
  // refused. A filled id makes a reply. An empty id with a "message" object makes an event, but a
  // "message" with null data is neither of the two.
  const Case cases[] = {
      {R"({"id":"getIsInit#1","method":"getIsInit","data":true})", true, ResultType::success, true, false},
      {R"({"id":"getIsInit#1","method":"getIsInit","data":true,"code":null})", true, ResultType::success, true, false},
      {R"({"id":"getIsInit#1","method":"getIsInit","data":true,"code":0})", true, ResultType::success, true, false},
      {R"({"id":"getConfig#2","method":"getConfig","data":"bad","code":-1})", true, ResultType::error, true, false},
      {R"({"id":"","method":"message","data":{"type":"log","data":{}},"code":0})", true, ResultType::success, false,
       true},
      {R"({"method":"message","data":null})", true, ResultType::success, false, false},
      {R"({"id":"x#1","method":"getIsInit","code":1})", false, ResultType::success, false, false},
      {R"({"id":"x#1","method":"getIsInit","code":"0"})", false, ResultType::success, false, false},
      {R"({"id":"x#1","method":"notAMethod","code":0})", false, ResultType::success, false, false},
      {R"({"id":"x#1","code":0})", false, ResultType::success, false, false},
      {R"({"id":7,"method":"getIsInit"})", false, ResultType::success, false, false},
      {R"([1])", false, ResultType::success, false, false},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(ActionResult::fromJson(J(c.line)), JsonReadError) << c.line;
      continue;
    }
    // An exception here is not expected and would end the whole test, leaving the later rows
    // unchecked. The EXPECT lines below merely record a failure and go on, printing the input so
    // the row can be found.
    ActionResult r = ActionResult::fromJson(J(c.line));
    EXPECT_EQ(r.code(), c.code) << c.line;
    EXPECT_EQ(r.isReply(), c.reply) << c.line;
    EXPECT_EQ(r.isEvent(), c.event) << c.line;
  }
}

TEST(ActionResult, RoundTripAndToResult) {
  ActionResult r = ActionResult::fromJson(J(R"({"id":"getConfig#9","method":"getConfig","data":{"b":1,"a":[2]},"code":0})"));
  EXPECT_EQ(ActionResult::fromJson(r.toJson()), r);
  // The input starts with "id", yet the output starts with "method": the writer sets the outer
  // order. Inside "data" the order is kept as received, "b" before "a".
  EXPECT_EQ(r.toJson().dump(), R"({"method":"getConfig","data":{"b":1,"a":[2]},"id":"getConfig#9","code":0})");
  Result<common::AnyJson> ok = toResult(r);
  EXPECT_TRUE(ok.isSuccess());
  // Here "a" comes before "b", the reverse of the input, so this also checks that AnyJson equality
  // ignores key order.
  EXPECT_EQ(ok.data(), common::AnyJson(J(R"({"a":[2],"b":1})")));

  // With code -1 the "data" text becomes the message of the Result, and its data is left empty
  // rather than holding the same text twice.
  Result<common::AnyJson> failed =
      toResult(ActionResult::fromJson(J(R"({"id":"g#1","method":"getConfig","data":"file not found","code":-1})")));
  EXPECT_EQ(failed.type(), ResultType::error);
  EXPECT_EQ(failed.message(), "file not found");
  EXPECT_FALSE(failed.data());
  EXPECT_EQ(Result<std::string>::success("x").toString(), "Result<String>(data: x, type: ResultType.success, message: )");
}

TEST(Action, WrittenAsMethodDataId) {
  // An action without a payload still writes "data" as null, so the key is present in the line
  // either way.
  Action none({.method = ActionMethod::getIsInit, .data = Json(), .id = "getIsInit#1a"});
  EXPECT_EQ(none.toJson().dump(), R"({"method":"getIsInit","data":null,"id":"getIsInit#1a"})");

  InitParams init({.homeDir = "/home/u/.local/share/zup", .version = 10});
  // The parameters travel as JSON text inside the JSON line, not as a nested object, so a reader
  // has to parse twice: first the line, then the string under "data".
  Action a({.method = ActionMethod::initOrvex, .data = jsonText(init.toJson()), .id = "initOrvex#2"});
  Json line = Json::parse(a.toJson().dump());
  // ASSERT rather than EXPECT, because get<std::string>() below would throw on a value that is not
  // a string.
  ASSERT_TRUE(line["data"].is_string());
  EXPECT_EQ(Json::parse(line["data"].get<std::string>()), J(R"({"home-dir":"/home/u/.local/share/zup","version":10})"));
  EXPECT_EQ(line["data"].get<std::string>(), R"({"home-dir":"/home/u/.local/share/zup","version":10})");

  // x and y differ only in the order of the payload's keys. As they compare equal, their hashes
  // must match too, so hashCode() may not depend on key order.
  Action x({.method = ActionMethod::changeProxy, .data = J(R"({"a":1,"b":2})"), .id = "changeProxy#3"});
  Action y({.method = ActionMethod::changeProxy, .data = J(R"({"b":2,"a":1})"), .id = "changeProxy#3"});
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hashCode(), y.hashCode());
}

TEST(CoreEvent, ReadsTypeAndData) {
  CoreEvent e = CoreEvent::fromJson(J(R"({"type":"delay","data":{"name":"A","url":"u","value":12}})"));
  EXPECT_EQ(e.type(), enums::CoreEventType::delay);
  // The event keeps its payload as plain JSON; the caller looks at type() and then picks the
  // matching reader, here Delay::fromJson.
  EXPECT_EQ(Delay::fromJson(e.data().value), Delay({.name = "A", .url = "u", .value = 12}));
  EXPECT_EQ(CoreEvent::fromJson(e.toJson()), e);
  EXPECT_THROW(CoreEvent::fromJson(J(R"({"type":"Log","data":1})")), JsonReadError);
}

TEST(Params, Writers) {
  // GLOBAL is given first but Auto is written first, so the text follows sorted keys and not the
  // order of insertion.
  SetupParams setup({.selectedMap = {{"GLOBAL", "A"}, {"Auto", "B"}}, .testUrl = "https://t"});
  EXPECT_EQ(setup.toJson().dump(), R"({"selected-map":{"Auto":"B","GLOBAL":"A"},"test-url":"https://t"})");
  EXPECT_EQ(ChangeProxyParams({.groupName = "G", .proxyName = "P"}).toJson().dump(),
            R"({"group-name":"G","proxy-name":"P"})");

  UpdateParams update;
  Json j = update.toJson();
  // Keys are compared by position, so this array has to follow the order in which
  // UpdateParams::toJson writes them.
  const char* keys[] = {"tun",  "mixed-port",     "allow-lan",           "find-process-mode", "mode",
                        "log-level", "ipv6", "tcp-concurrent", "external-controller", "unified-delay"};
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  // The loop alone would pass if the last keys were missing, since it visits only what was
  // written; the count closes that gap.
  EXPECT_EQ(i, 10u);
  EXPECT_EQ(j["external-controller"], "");
  UpdateParams open = update.copyWith({.externalController = enums::ExternalControllerStatus::open});
  EXPECT_EQ(open.toJson()["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(open.mixedPort(), update.mixedPort());
  // copyWith swaps in the whole Tun given here. The "any:53" entry checked below therefore comes
  // from Tun's own field defaults.
  UpdateParams tun = update.copyWith({.tun = Tun({.enable = true})});
  EXPECT_EQ(tun.toJson()["tun"]["enable"], true);
  EXPECT_EQ(tun.toJson()["tun"]["dns-hijack"], J(R"(["any:53"])"));
}

TEST(Delay, ReaderTable) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<std::int64_t> value;
  };
  // Fractions are cut, not rounded: 35.9 gives 35. A null and a missing "value" both read as none,
  // but the text "35" is refused, as is a record without "name". Negative numbers pass through
  // unchanged.
  const Case cases[] = {
      {R"({"name":"A","url":"u","value":35})", true, 35},
      {R"({"name":"A","url":"u","value":35.9})", true, 35},
      {R"({"name":"A","url":"u","value":-1})", true, -1},
      {R"({"name":"A","url":"u","value":null})", true, std::nullopt},
      {R"({"name":"A","url":"u"})", true, std::nullopt},
      {R"({"name":"A","url":"u","value":"35"})", false, std::nullopt},
      {R"({"url":"u","value":1})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(Delay::fromJson(J(c.json)), JsonReadError) << c.json;
      continue;
    }
    Delay d = Delay::fromJson(J(c.json));
    EXPECT_EQ(d.value(), c.value) << c.json;
    // This holds for the 35.9 row too, because d already contains 35 when it is written and read
    // again.
    EXPECT_EQ(Delay::fromJson(d.toJson()), d) << c.json;
  }
  EXPECT_EQ(Delay({.name = "A", .url = "u"}).toJson().dump(), R"({"name":"A","url":"u","value":null})");
}

TEST(ExternalProvider, ReaderTableAndRoundTrip) {
  const char* full = R"({"name":"sub","type":"Proxy","vehicle-type":"HTTP","count":12.7,"path":"/p",
    "update-at":"2024-05-01T12:00:00.123456789+08:00",
    "subscription-info":{"Upload":5,"Download":7,"Total":100,"Expire":1700000000}})";
  ExternalProvider p = ExternalProvider::fromJson(J(full));
  EXPECT_EQ(p.count(), 12);
  EXPECT_FALSE(p.isUpdating());
  EXPECT_EQ(p.subscriptionInfo(), SubscriptionInfo({.upload = 5, .download = 7, .total = 100, .expire = 1700000000}));
  // 12:00 at offset +08:00 is 04:00 in UTC, and the nine fraction digits are cut to six:
  // .123456789 becomes .123456.
  EXPECT_EQ(p.updateAt().toIso8601String(), "2024-05-01T04:00:00.123456Z");
  // The writer puts the client's own subscription form under the key.
  Json written = p.toJson();
  EXPECT_EQ(written["subscription-info"], J(R"({"upload":5,"download":7,"total":100,"expire":1700000000})"));
  EXPECT_EQ(written["update-at"], "2024-05-01T04:00:00.123456Z");

  // A valid record with little in it: just one of the subscription numbers, and a null path that
  // must read as none. The failing cases below start from it.
  Json partial = J(R"({"name":"r","type":"Rule","vehicle-type":"File","count":1,"path":null,
    "update-at":"2024-05-01T12:00:00Z","subscription-info":{"Upload":5}})");
  ExternalProvider r = ExternalProvider::fromJson(partial);
  EXPECT_EQ(r.subscriptionInfo(), SubscriptionInfo({.upload = 5}));
  EXPECT_EQ(r.path(), std::nullopt);

  struct Bad {
    const char* change_key;
    Json value;
  };
  // Each row puts one wrong value into the valid record, so a throw can be traced to that key.
  // "isUpdating" is not in the base record and gets added by its row.
  const Bad bad[] = {{"update-at", "yesterday"}, {"update-at", nullptr}, {"count", "1"},
                     {"name", nullptr},          {"vehicle-type", 3},    {"subscription-info", "x"},
                     {"isUpdating", "no"}};
  for (const auto& b : bad) {
    // A new copy for each row keeps one bad value from spoiling the next case.
    Json j = partial;
    j[b.change_key] = b.value;
    EXPECT_THROW(ExternalProvider::fromJson(j), JsonReadError) << b.change_key << "=" << b.value.dump();
  }
  // Without the section the result is none, whereas {"Upload":5} above gives a record whose other
  // fields hold their defaults.
  Json no_info = partial;
  no_info.erase("subscription-info");
  EXPECT_EQ(ExternalProvider::fromJson(no_info).subscriptionInfo(), std::nullopt);
}

}  // namespace
}  // namespace zup::models
