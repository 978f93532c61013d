/*
 * Carries out the actions the client sends: handleAction picks a branch by method name, and the
 * branch or the handler it calls answers through an ActionResult made from the action's id and
 * method. Short work is awaited in place, while delay tests, geo updates, lookups and file
 * deletion are spawned so that the caller can go on. Many handlers hold stateLock while they work
 * on shared engine state, and blocking file work goes through RunBlocking. Structured arguments
 * arrive as JSON text inside the action's data string, which DataText takes out and decodeObject
 * parses.
 */
#include "core/app/dispatch.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "core/app/providers.h"
#include "core/app/setup.h"
#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/component/updater/geo.h"
#include "core/engine/config/raw.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/statistic/manager.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::app {

namespace dispatch_detail {

// Set by the first successful initOrvex and cleared by "shutdown"; while it is set, a further
// initOrvex leaves the home directory as it is.
std::atomic<bool> initialised{false};

// Allocated once and never deleted, like the other function-local objects here, so that no
// destructor runs at process exit while a task or thread may still use it.
std::mutex& urlMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::string& urlCell() {
  static std::string* s = new std::string(kDefaultTestURL);
  return *s;
}

// The current log subscription; replaced whole by "startLog" and "stopLog".
std::mutex& logMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
log::Subscription& logSubscription() {
  static auto* s = new log::Subscription();
  return *s;
}

// At most this many delay tests run at once; later ones wait for a token in their own task.
// No results are kept: nothing reads them.
constexpr int kDelayConcurrency = 50;
// With 50 tokens, the 51st test finds free at 0 and waits in waiters until a running test gives
// its token back.
struct DelayTokens {
  int free = kDelayConcurrency;
  WaitQueue waiters;
};
DelayTokens& delayTokens() {
  static auto* t = new DelayTokens();
  return *t;
}

// A failed file access in the structured form the client shows as text.
struct FileFailure {
  std::string op;
  std::string path;
  int err = 0;
  // Gives the one-line form, such as "open /x: no such file or directory" for ENOENT; the first
  // letter of the system's message is lowered because it stands after a colon.
  std::string Text() const {
    std::string e = std::strerror(err);
    if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
    return op + " " + path + ": " + e;
  }
  // The structured form keeps the bare errno number in "Err" and leaves its wording to the reader.
  std::string JSON() const {
    common::structure::JSONWriter w;
    w.BeginObject();
    w.Key("Op");
    w.String(op);
    w.Key("Path");
    w.String(path);
    w.Key("Err");
    w.Int(err);
    w.EndObject();
    return w.Take();
  }
};

struct ReadResult {
  std::string bytes;
  std::optional<FileFailure> failure;
};

// Blocks the calling thread, so coroutines go through readFile. When failure is set, bytes may
// still hold the part read before it, so callers look at failure first.
ReadResult readFileBlocking(const std::string& path) {
  ReadResult r;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    r.failure = FileFailure{"open", path, errno};
    return r;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.bytes.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart. A
  // directory, which Linux lets fopen open for reading, ends up here and is reported as EIO.
  if (std::ferror(f)) r.failure = FileFailure{"read", path, EIO};
  std::fclose(f);
  return r;
}

// The path is taken by value: a coroutine keeps its parameters in its frame, whereas a reference
// could outlive the caller's string across the co_await.
awaitable<ReadResult> readFile(std::string path) {
  auto fn = [path] { return readFileBlocking(path); };
  ReadResult out = co_await RunBlocking(fn);
  co_return out;
}

// Empty when gone or removed; else the failure's text.
std::string deleteBlocking(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link to a directory takes the plain remove below
  // and its target's contents stay.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return FileFailure{"lstat", path, errno}.Text();
  }
  // The error_code overloads report through ec instead of throwing. A path that vanishes after the
  // lstat leaves ec clear and counts as removed.
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) return FileFailure{"remove", path, ec.value()}.Text();
  return "";
}

// There is no garbage collector to run: malloc_trim asks glibc to hand free heap memory back to
// the system.
void forceGc() {
  log::Infoln("[APP] request force GC");
  malloc_trim(0);
}

// Has three outcomes: a missing or null member gives an empty text, a string gives its value, and
// any other type gives nullopt with failure filled in. For {"home-dir": 5} the failure reads
// "json: cannot unmarshal number into Go value of type string". Callers that must tell missing
// from empty check contains first, as changeProxy does.
std::optional<std::string> stringMember(const nlohmann::json& j, const char* key, std::string* failure) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    *failure = Sprintf("json: cannot unmarshal %s into Go value of type string", it->type_name());
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Decodes the data text as a JSON object; the failure's text otherwise.
std::optional<nlohmann::json> decodeObject(const std::string& text, std::string* failure) {
  // The false argument turns exceptions off, so bad input comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *failure = text.empty() ? "unexpected end of JSON input" : "invalid character in JSON input";
    return std::nullopt;
  }
  // A JSON null counts as an object without members, so the members then read as missing ones.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    *failure = Sprintf("json: cannot unmarshal %s into Go value", j.type_name());
    return std::nullopt;
  }
  return j;
}

// The path admitted for a file action, or the refusal text.
std::optional<std::string> safePath(const std::string& path, std::string* failure) {
  if (!constant::Path().IsSafePath(path)) {
    *failure = constant::Path().ErrNotSafePath(path).Message();
    return std::nullopt;
  }
  return path;
}

std::string delayJSON(std::string_view url, std::string_view name, int32_t value) {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("url");
  w.String(url);
  w.Key("name");
  w.String(name);
  w.Key("value");
  w.Int(value);
  w.EndObject();
  return w.Take();
}

// The pair holds up first and down second, the reverse of the written order: {10, 20} becomes
// {"down":20,"up":10}.
std::string trafficJSON(std::pair<int64_t, int64_t> up_down) {
  common::structure::JSONWriter w;
  w.BeginObject();
  w.Key("down");
  w.Int(up_down.second);
  w.Key("up");
  w.Int(up_down.first);
  w.EndObject();
  return w.Take();
}

// The reply is only true or false, so the failure text collected here is not sent. The lock keeps
// two of these calls from both finding initialised unset.
awaitable<void> initOrvex(Action a, ActionResult r) {
  auto lock = co_await stateLock().Lock();
  std::string failure;
  auto j = decodeObject(DataText(a), &failure);
  std::optional<std::string> home;
  if (j) home = stringMember(*j, "home-dir", &failure);
  if (!j || !home) {
    r.successBool(false);
    co_return;
  }
  if (!initialised.load()) {
    constant::Path().SetHomeDir(*home);
    initialised = true;
  }
  r.successBool(initialised.load());
}

// Reads and decodes the file, then sends the raw configuration back as JSON without applying it. A
// file failure is replied as a JSON object, the other failures as a JSON string.
awaitable<void> getConfig(Action a, ActionResult r) {
  std::string failure;
  auto path = safePath(DataText(a), &failure);
  if (!path) {
    r.error(JSONString(failure));
    co_return;
  }
  auto file = co_await readFile(*path);
  if (file.failure) {
    r.error(file.failure->JSON());
    co_return;
  }
  // The lambda may refer to file because file stays in this coroutine's frame while the co_await
  // below is pending.
  auto decode = [&file] { return config::UnmarshalRawConfig(std::string_view(file.bytes)); };
  auto raw = co_await RunBlocking(decode);
  if (!raw) {
    r.error(JSONString(raw.error().Message()));
    co_return;
  }
  auto json = config::MarshalRawConfigJSON(*raw);
  if (!json) {
    r.error(JSONString(json.error().Message()));
    co_return;
  }
  r.success(std::move(*json));
}

// Takes the same steps as getConfig up to the decoding, but replies as a success each time: an
// empty text means the file decoded, any other text is the reason it did not.
awaitable<void> validateConfig(Action a, ActionResult r) {
  std::string failure;
  auto path = safePath(DataText(a), &failure);
  if (!path) {
    r.successText(failure);
    co_return;
  }
  auto file = co_await readFile(*path);
  if (file.failure) {
    r.successText(file.failure->Text());
    co_return;
  }
  auto decode = [&file] { return config::UnmarshalRawConfig(std::string_view(file.bytes)); };
  auto raw = co_await RunBlocking(decode);
  r.successText(raw ? std::string() : raw.error().Message());
}

awaitable<void> getProxies(ActionResult r) {
  auto lock = co_await stateLock().Lock();
  common::structure::JSONWriter w;
  w.BeginObject();
  for (const auto& [name, proxy] : proxiesWithProviders()) {
    // The proxy is marshalled before its key is written, so one that fails is left out whole
    // instead of leaving a key without a value.
    auto json = proxy->MarshalJSON();
    if (!json) continue;
    w.Key(name);
    w.Raw(*json);
  }
  w.EndObject();
  r.success(w.Take());
}

// The guard is a parameter and so lives in this coroutine's frame: the lock stays held across the
// co_await on Set until the coroutine ends.
awaitable<void> changeProxy(Action a, ActionResult r, AsyncMutex::Guard lock) {
  std::string failure;
  auto j = decodeObject(DataText(a), &failure);
  std::optional<std::string> group, proxy;
  if (j) {
    // Presence is checked apart from stringMember, which gives an empty text for a missing member;
    // here an empty proxy-name has a meaning of its own, so leaving it out must not count as one.
    if (!j->contains("group-name") || !j->contains("proxy-name")) {
      failure = "changeProxy: group-name and proxy-name are required";
    } else {
      group = stringMember(*j, "group-name", &failure);
      if (group) proxy = stringMember(*j, "proxy-name", &failure);
    }
  }
  if (!group || !proxy) {
    r.successText(failure);
    co_return;
  }
  auto all = proxiesWithProviders();
  auto it = all.find(*group);
  if (it == all.end()) {
    r.successText("Not found group");
    co_return;
  }
  auto selectable = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(it->second->Adapter());
  if (!selectable) {
    r.successText("Group is not selectable");
    co_return;
  }
  // An empty name goes through ForceSet, which gives no result to report, rather than through Set.
  if (proxy->empty()) {
    selectable->ForceSet("");
    r.successText("");
    co_return;
  }
  auto set = co_await selectable->Set(*proxy);
  r.successText(set ? std::string() : set.error().Message());
  (void)lock;
}

awaitable<void> asyncTestDelay(Action a, ActionResult r) {
  // The wait is a loop because another task may take the freed token before the woken one resumes,
  // so free is looked at again after each wake-up.
  auto& tokens = delayTokens();
  while (tokens.free == 0) (void)co_await tokens.waiters.Wait();
  tokens.free--;
  // Runs on each way out of the coroutine, early returns included; a return that kept its token
  // would lower the limit for good. The count goes up before the wake-up so that the woken task
  // finds a token.
  struct Release {
    ~Release() {
      delayTokens().free++;
      delayTokens().waiters.NotifyOne();
    }
  } release;

  std::string failure;
  auto j = decodeObject(DataText(a), &failure);
  std::optional<std::string> name, url;
  int64_t timeout = 0;
  if (j) {
    name = stringMember(*j, "proxy-name", &failure);
    url = stringMember(*j, "test-url", &failure);
    // A timeout that is not an integer drops the whole request, which is answered with an empty
    // text; a missing one stays 0 and leads to the value -1 without a test.
    if (auto t = j->find("timeout"); t != j->end() && !t->is_null()) {
      if (!t->is_number_integer()) {
        j.reset();
      } else {
        timeout = t->get<int64_t>();
      }
    }
  }
  if (!j || !name || !url) {
    r.successText("");
    co_return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  auto all = proxiesWithProviders();
  auto it = all.find(*name);
  if (it == all.end()) {
    cancel();
    r.successText(delayJSON("", *name, -1));
    co_return;
  }
  std::string test_url = url->empty() ? testURL() : *url;
  // -1 stands for failure and stays in place when the timeout is not positive, when the test fails
  // or when it measures 0.
  int32_t value = -1;
  if (timeout > 0) {
    auto d = co_await it->second->URLTest(ctx, test_url, {});
    if (d && *d != 0) value = *d;
  }
  r.successText(delayJSON(test_url, *name, value));
  cancel();
}

// An empty text answers three cases alike: no database, an address that does not parse, and an
// address without a code. Of several codes, the first is sent.
awaitable<void> getCountryCode(Action a, ActionResult r) {
  auto lock = co_await stateLock().Lock();
  std::string code;
  auto reader = component::mmdb::IPInstance();
  auto ip = IP::Parse(DataText(a));
  if (reader && ip) {
    auto codes = reader->LookupCode(ip->Bytes());
    if (!codes.empty()) code = codes.front();
  }
  r.successText(code);
}

awaitable<void> updateGeoData(ActionResult r, std::string type, std::string name) {
  // The check below runs on the resolved path, the very one handed to the updater, and not on the
  // name the client sent.
  const std::string path = constant::Path().Resolve(name);
  std::string failure;
  if (!safePath(path, &failure)) {
    r.successText(failure);
    co_return;
  }
  Result<void> done = Ok();
  if (type == "ASN") {
    done = co_await component::updater::UpdateASNWithPath(path);
  } else if (type == "MMDB") {
    done = co_await component::updater::UpdateMMDBWithPath(path);
  } else if (type == "GEOIP") {
    done = co_await component::updater::UpdateGeoIpWithPath(path);
  } else if (type == "GEOSITE") {
    done = co_await component::updater::UpdateGeoSiteWithPath(path);
  }
  r.successText(done ? std::string() : done.error().Message());
}

awaitable<void> deleteFile(Action a, ActionResult r) {
  std::string failure;
  const std::string text = DataText(a);
  if (!safePath(text, &failure)) {
    r.successText(failure);
    co_return;
  }
  auto fn = [text] { return deleteBlocking(text); };
  std::string out = co_await RunBlocking(fn);
  r.successText(out);
}

// Replaces a running subscription instead of adding a second one, so repeated calls do not double
// the log messages. If subscribing fails, the cell stays empty and no reader task starts.
void startLog() {
  std::lock_guard lock(logMu());
  auto& sub = logSubscription();
  if (sub) {
    log::UnSubscribe(sub);
    sub.reset();
  }
  auto fresh = log::Subscribe();
  if (!fresh) return;
  sub = *fresh;
  // The subscription is passed as a parameter, not captured: the lambda object is gone after this
  // statement, while parameters live on in the coroutine's frame. The task ends once Receive
  // yields nothing.
  Spawn([](log::Subscription s) -> awaitable<void> {
    for (;;) {
      auto e = co_await s->Receive();
      if (!e) break;
      // The level is read again for each event, so a change of it applies to a subscription
      // already running.
      if (static_cast<int>(e->Level) < static_cast<int>(log::Level())) continue;
      sendMessage("log", e->MarshalJSON());
    }
  }(*fresh));
}

void stopLog() {
  std::lock_guard lock(logMu());
  auto& sub = logSubscription();
  if (sub) {
    log::UnSubscribe(sub);
    sub.reset();
  }
}

// The reply must be flushed first, because _Exit ends the process without destructors or exit
// handlers; stderr is flushed by hand for the same reason.
awaitable<void> crash(ActionResult r) {
  r.successBool(true);
  co_await Flush();
  std::fputs("handle invoke crash\n", stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace dispatch_detail

// An AsyncMutex is awaited rather than blocking its thread, and its guard can be held across a
// co_await, as startListener does around updateListeners.
AsyncMutex& stateLock() {
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}

std::atomic<bool>& listenersRunning() {
  static std::atomic<bool> running{false};
  return running;
}

// Returns a copy made under the mutex, so a later setTestURL cannot change the text a running test
// uses.
std::string testURL() {
  std::lock_guard lock(dispatch_detail::urlMu());
  return dispatch_detail::urlCell();
}

void setTestURL(std::string url) {
  std::lock_guard lock(dispatch_detail::urlMu());
  dispatch_detail::urlCell() = std::move(url);
}

// Data that is absent or not a string reads as an empty text, so callers cannot tell these cases
// from an empty string.
std::string DataText(const Action& a) {
  if (a.data && a.data->is_string()) return a.data->get<std::string>();
  return {};
}

// Assignment by name lets the later entry win: if the tunnel and a provider both have a proxy "A",
// the provider's is kept, and between providers the one visited last.
std::map<std::string, constant::ProxyPtr> proxiesWithProviders() {
  auto tables = tunnel::CurrentTables();
  std::map<std::string, constant::ProxyPtr> out(tables->proxies->begin(), tables->proxies->end());
  for (const auto& [_, provider] : *tables->providers) {
    for (auto& p : provider->Proxies()) out[p->Name()] = p;
  }
  return out;
}

// The listeners stop before the executor shuts down, so that they take in no new traffic
// meanwhile.
awaitable<void> stopEngine() {
  co_await listener::manager::StopListener();
  co_await hub::executor::Shutdown();
}

awaitable<void> handleAction(Action a) {
  using namespace dispatch_detail;
  ActionResult r{a.id, a.method, "null", 0};
  // m refers into a, which some branches move away. The else-if chain compares nothing more after
  // a match, so m is not read after such a move.
  const std::string& m = a.method;
  if (m == "initOrvex") {
    co_await initOrvex(std::move(a), std::move(r));
  } else if (m == "getIsInit") {
    r.successBool(initialised.load());
  } else if (m == "setupConfig") {
    co_await handleSetupConfig(DataText(a), std::move(r));
  } else if (m == "updateConfig") {
    co_await handleUpdateConfig(DataText(a), std::move(r));
  } else if (m == "getConfig") {
    co_await getConfig(std::move(a), std::move(r));
  } else if (m == "validateConfig") {
    co_await validateConfig(std::move(a), std::move(r));
  } else if (m == "getProxies") {
    co_await getProxies(std::move(r));
  } else if (m == "changeProxy") {
    // The lock is taken here and handed to the worker, which lets it go after replying.
    auto lock = co_await stateLock().Lock();
    Spawn(changeProxy(std::move(a), std::move(r), std::move(lock)));
  } else if (m == "asyncTestDelay") {
    Spawn(asyncTestDelay(std::move(a), std::move(r)));
  } else if (m == "getTraffic" || m == "getTotalTraffic") {
    // Only a JSON true narrows the figures; missing data or another type counts as false.
    const bool only_proxy = a.data && a.data->is_boolean() && a.data->get<bool>();
    auto& mgr = tunnel::statistic::GlobalManager();
    r.successText(trafficJSON(m == "getTraffic" ? mgr.Current(only_proxy) : mgr.Total(only_proxy)));
  } else if (m == "resetTraffic") {
    tunnel::statistic::GlobalManager().ResetStatistic();
    r.successBool(true);
  } else if (m == "getConnections") {
    auto lock = co_await stateLock().Lock();
    r.successText(tunnel::statistic::GlobalManager().Snapshot().MarshalJSON());
  } else if (m == "closeConnections") {
    auto lock = co_await stateLock().Lock();
    // Every connection is closed, whatever an earlier close reported.
    std::vector<tunnel::statistic::TrackerPtr> all;
    // The trackers are collected first and closed after Range has returned, so a close that
    // changes the table does not do so during the walk. Returning true keeps the walk going.
    tunnel::statistic::GlobalManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
      all.push_back(t);
      return true;
    });
    for (auto& t : all) (void)t->Close();
    r.successBool(true);
  } else if (m == "closeConnection") {
    auto lock = co_await stateLock().Lock();
    auto t = tunnel::statistic::GlobalManager().Get(DataText(a));
    if (t) (void)t->Close();
    // The reply says whether the connection was found, not how its close went.
    r.successBool(t != nullptr);
  } else if (m == "resetConnectionsMethod") {
    auto lock = co_await stateLock().Lock();
    component::resolver::ResetConnection();
    r.successBool(true);
  } else if (m == "getExternalProviders") {
    co_await handleGetExternalProviders(std::move(r));
  } else if (m == "getExternalProvider") {
    co_await handleGetExternalProvider(DataText(a), std::move(r));
  } else if (m == "updateExternalProvider") {
    Spawn(handleUpdateExternalProvider(DataText(a), std::move(r)));
  } else if (m == "sideLoadExternalProvider") {
    handleSideLoadExternalProvider(DataText(a), std::move(r));
  } else if (m == "updateGeoData") {
    std::string failure;
    auto j = decodeObject(DataText(a), &failure);
    std::optional<std::string> type, name;
    // name is read only after type was, so failure keeps the text of the first problem.
    if (j) type = stringMember(*j, "geo-type", &failure);
    if (type) name = stringMember(*j, "geo-name", &failure);
    if (!j || !type || !name) {
      r.successText(failure);
    } else {
      Spawn(updateGeoData(std::move(r), std::move(*type), std::move(*name)));
    }
  } else if (m == "getCountryCode") {
    Spawn(getCountryCode(std::move(a), std::move(r)));
  } else if (m == "getMemory") {
    // The result record is a parameter for the same reason as the subscription in startLog: a
    // capture would not outlive the lambda object.
    Spawn([](ActionResult res) -> awaitable<void> {
      auto fn = [] { return tunnel::statistic::GlobalManager().Memory(); };
      uint64_t mem = co_await RunBlocking(fn);
      res.successText(std::to_string(mem));
    }(std::move(r)));
  } else if (m == "forceGc") {
    forceGc();
    r.successBool(true);
  } else if (m == "startLog") {
    startLog();
    r.successBool(true);
  } else if (m == "stopLog") {
    stopLog();
    r.successBool(true);
  } else if (m == "startListener") {
    auto lock = co_await stateLock().Lock();
    // The flag changes before the listeners are updated, and the resolver's connections are reset
    // only once the update is done.
    listenersRunning() = true;
    co_await updateListeners();
    component::resolver::ResetConnection();
    r.successBool(true);
  } else if (m == "stopListener") {
    auto lock = co_await stateLock().Lock();
    listenersRunning() = false;
    co_await listener::manager::StopListener();
    component::resolver::ResetConnection();
    r.successBool(true);
  } else if (m == "shutdown") {
    co_await stopEngine();
    forceGc();
    // Cleared only after the engine has stopped; from here the next initOrvex may set another home
    // directory.
    initialised = false;
    r.successBool(true);
  } else if (m == "crash") {
    co_await crash(std::move(r));
  } else if (m == "deleteFile") {
    Spawn(deleteFile(std::move(a), std::move(r)));
  }
  // Any other method, "message" included, gets no reply.
}

}  // namespace engine::app
