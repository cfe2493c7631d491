#include "network/BonjourAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/ThreadName.hpp"
#include "base/Utf8.hpp"
#include "network/NetworkInfo.hpp"

namespace qmz {

namespace {

/// DNS-SD service names are at most 63 bytes; a longer computer name is cut
/// at a character boundary rather than failing the whole publication.
std::string fitServiceName(std::string name) {
  constexpr std::size_t limit = 63;
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

std::string withoutTrailingDot(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

/// The value of an environment-style assignment: quotes removed, backslash
/// escapes resolved, as /etc/machine-info writes them.
std::string unquoted(const std::string& raw) {
  std::string value(trimWhitespace(raw));
  std::string result;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      result += value[++i];
    } else {
      result += c;
    }
  }
  return result;
}

AvahiStringList* toAvahi(const TextRecord& record) {
  AvahiStringList* list = nullptr;
  // avahi_string_list_add_pair prepends: add in reverse to keep our order.
  for (auto it = record.rbegin(); it != record.rend(); ++it) {
    list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
  }
  return list;
}

std::string systemUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* value = std::getenv(variable); value && *value) return value;
  }
  return {};
}

}  // namespace

// ---- the publication -------------------------------------------------------

/// One Avahi client with its poll thread and entry group. Everything below
/// the constructor runs on the poll thread or under the poll's lock.
struct BonjourAdvertiser::Publication {
  Publication(std::string serviceName, std::string serviceType, std::uint16_t servicePort, std::uint64_t number,
              TextRecord record)
      : name(std::move(serviceName)),
        type(std::move(serviceType)),
        port(servicePort),
        recordNumber(number),
        record(std::move(record)) {}

  ~Publication() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }

  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  /// Connects and starts the poll thread. When not even the system bus can
  /// be reached (it may come up after us), connecting is tried again on the
  /// poll thread with growing pauses. False when there is no poll thread.
  bool open() {
    poll = avahi_threaded_poll_new();
    if (!poll) return false;
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &Publication::nameThread, nullptr);
    connect();
    return avahi_threaded_poll_start(poll) == 0;
  }

  /// Makes a client, which waits for the daemon if the bus is there; else
  /// schedules another try after the current back-off.
  void connect() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    int error = 0;
    client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &Publication::clientChanged, this, &error);
    if (client) {
      retryDelayMs = initialRetryDelayMs;
      return;
    }
    if (retryDelayMs == initialRetryDelayMs) {
      std::fprintf(stderr, "[Bonjour] advertisement unavailable: %s; trying again\n", avahi_strerror(error));
    }
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, retryDelayMs, 0), &Publication::reconnect, this);
    retryDelayMs = std::min(retryDelayMs * 2, maxRetryDelayMs);
  }

  /// Replaces the published record when `number` is newer than the one in
  /// place. Never called on the poll thread.
  void setRecord(std::uint64_t number, const TextRecord& newRecord) {
    avahi_threaded_poll_lock(poll);
    if (!closed && number > recordNumber) {
      recordNumber = number;
      record = newRecord;
      if (group && serviceAdded) {
        AvahiStringList* list = toAvahi(record);
        avahi_entry_group_update_service_txt_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                    BonjourAdvertiser::domain, list);
        avahi_string_list_free(list);
      }
    }
    avahi_threaded_poll_unlock(poll);
  }

  /// Withdraws the service and stops the poll thread. Later setRecord calls
  /// do nothing.
  void close() {
    if (!poll) return;
    avahi_threaded_poll_lock(poll);
    closed = true;
    if (group) avahi_entry_group_free(group);  // the daemon sends the goodbyes
    group = nullptr;
    avahi_threaded_poll_unlock(poll);
    avahi_threaded_poll_stop(poll);
  }

  static void nameThread(AvahiTimeout* timeout, void*) {
    setCurrentThreadName("qmz.avahi");
    (void)timeout;  // freed with the poll
  }

  static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Publication*>(userdata);
    if (self->closed) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming the host; publish again once it runs.
        if (self->group) avahi_entry_group_reset(self->group);
        self->serviceAdded = false;
        break;
      case AVAHI_CLIENT_FAILURE:
        self->group = nullptr;  // gone with the connection
        self->serviceAdded = false;
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) self->reconnectSoon();
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Publication*>(userdata);
    if (self->closed || state != AVAHI_ENTRY_GROUP_COLLISION) return;
    // Another host holds the name: take the next one ("Name #2", ...).
    self->takeAlternativeName();
    avahi_entry_group_reset(g);
    self->serviceAdded = false;
    self->addService();
  }

  void publish(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, &Publication::groupChanged, this);
    if (group && avahi_entry_group_is_empty(group)) addService();
  }

  void addService() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      AvahiStringList* list = toAvahi(record);
      int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                    BonjourAdvertiser::domain, nullptr, port, list);
      avahi_string_list_free(list);
      if (rc == AVAHI_ERR_COLLISION) {
        takeAlternativeName();
        avahi_entry_group_reset(group);
        continue;
      }
      // Any other failure is left alone: no outcome of the publication is
      // acted on beyond renaming.
      if (rc == AVAHI_OK && avahi_entry_group_commit(group) == AVAHI_OK) serviceAdded = true;
      return;
    }
  }

  void takeAlternativeName() {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) name = alternative;
    avahi_free(alternative);
  }

  /// The daemon went away: make a new client, which waits for it to return.
  /// Done from a timeout so the old client is not freed inside its own callback.
  void reconnectSoon() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &Publication::reconnect, this);
  }

  static void reconnect(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Publication*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
    api->timeout_free(timeout);
    if (self->closed) return;
    if (self->client) avahi_client_free(self->client);
    self->client = nullptr;  // the new client calls back before it is returned
    self->connect();
  }

  static constexpr unsigned initialRetryDelayMs = 500;  // first pause when the bus is unreachable
  static constexpr unsigned maxRetryDelayMs = 30'000;   // longest pause between tries

  AvahiThreadedPoll* poll = nullptr;  // owns the poll thread
  AvahiClient* client = nullptr;      // the connection to the daemon
  AvahiEntryGroup* group = nullptr;   // the one group holding our service
  std::string name;                   // the service name in use (may change on a conflict)
  const std::string type;             // service type
  const std::uint16_t port;           // service port
  std::uint64_t recordNumber;         // number of the rebuild that made `record`
  TextRecord record;                  // the record published now
  unsigned retryDelayMs = initialRetryDelayMs;  // pause before the next try to reach the bus
  bool serviceAdded = false;          // the group holds the service, so its record can be replaced
  bool closed = false;                // set by close(); callbacks then do nothing
};

// ---- the advertiser --------------------------------------------------------

BonjourAdvertiser::Environment BonjourAdvertiser::Environment::system() {
  Environment environment;
  environment.primaryIPv4 = [] { return NetworkInfo::bestIPv4Address(); };
  environment.localizedHostName = [] { return BonjourAdvertiser::localizedHostName(); };
  environment.userName = systemUserName;
  environment.pathMonitorFactory = NetworkPathMonitor::factory();
  return environment;
}

BonjourAdvertiser::BonjourAdvertiser(int port, std::optional<std::string> pinSHA256,
                                     std::optional<std::string> hardwareID, std::string type, std::string name,
                                     Environment environment)
    : port_([port] {
        if (port < 0 || port > 65535) throw BonjourAdvertiserError("port out of range: " + std::to_string(port));
        return static_cast<std::uint16_t>(port);
      }()),
      hardwareID_(std::move(hardwareID)),
      type_(withoutTrailingDot(std::move(type))),
      name_(fitServiceName(std::move(name))),
      environment_(std::move(environment)),
      pinSHA256_(std::move(pinSHA256)) {}

BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

void BonjourAdvertiser::start() {
  {
    std::lock_guard guard(lock_);
    if (publication_) return;
  }
  updateTXTRecord();

  std::shared_ptr<Publication> publication;
  {
    std::lock_guard guard(lock_);
    publication = std::make_shared<Publication>(name_, type_, port_, latestRecordNumber_, latestRecord_);
  }
  publication->open();  // without a poll thread, a publication that publishes nothing
  {
    std::lock_guard guard(lock_);
    publication_ = publication;
  }
  startNetworkMonitoring();
}

void BonjourAdvertiser::stop() {
  std::unique_ptr<PathMonitor> monitor;
  std::shared_ptr<Publication> publication;
  {
    std::lock_guard guard(lock_);
    monitor = std::move(pathMonitor_);
    publication = std::move(publication_);
  }
  if (monitor) monitor->cancel();
  if (publication) publication->close();
}

void BonjourAdvertiser::updatePin(std::string pin) {
  {
    std::lock_guard guard(lock_);
    pinSHA256_ = std::move(pin);
  }
  updateTXTRecord();
}

TextRecord BonjourAdvertiser::currentTextRecord() const {
  TextRecord record;
  record.emplace_back("port", std::to_string(port_));
  if (auto ip = environment_.primaryIPv4()) record.emplace_back("ip", *ip);
  std::optional<std::string> pin;
  {
    std::lock_guard guard(lock_);
    pin = pinSHA256_;
  }
  if (pin) record.emplace_back("pin_sha256", *pin);
  record.emplace_back("hostname", environment_.localizedHostName().value_or("unknown"));
  record.emplace_back("username", environment_.userName());
  if (hardwareID_) record.emplace_back("hardware_id", *hardwareID_);
  return record;
}

void BonjourAdvertiser::updateTXTRecord() {
  std::uint64_t number;
  {
    std::lock_guard guard(lock_);
    number = ++rebuildCount_;
  }
  TextRecord record = currentTextRecord();
  std::shared_ptr<Publication> publication;
  {
    std::lock_guard guard(lock_);
    if (number > latestRecordNumber_) {
      latestRecordNumber_ = number;
      latestRecord_ = record;
    }
    publication = publication_;
  }
  if (publication && publication->poll) publication->setRecord(number, record);
}

void BonjourAdvertiser::startNetworkMonitoring() {
  auto monitor = environment_.pathMonitorFactory();
  monitor->start([this] { updateTXTRecord(); });
  std::unique_ptr<PathMonitor> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::move(pathMonitor_);
    pathMonitor_ = std::move(monitor);
  }
  if (previous) previous->cancel();
}

std::optional<std::string> BonjourAdvertiser::localizedHostName(const std::string& machineInfoPath) {
  std::ifstream machineInfo(machineInfoPath);
  std::string line;
  while (std::getline(machineInfo, line)) {
    const std::string text(trimWhitespace(line));
    const std::string key = "PRETTY_HOSTNAME=";
    if (text.rfind(key, 0) != 0) continue;
    const std::string value(trimWhitespace(unquoted(text.substr(key.size()))));
    if (!value.empty()) return value;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
  return std::nullopt;
}

std::string BonjourAdvertiser::advertisedName(const std::optional<std::string>& localizedName) {
  return localizedName && !localizedName->empty() ? *localizedName : defaultName;
}

}  // namespace qmz
