/*
 * Runs every SNMP request of the process on one background thread through net-snmp's
 * single-session API, sharing one session among requests to the same agent with the same
 * credential and timing. Callers post commands to a mutex-guarded queue and wake the thread by an
 * eventfd; each loop turn handles commands, reads sockets ready in epoll, fires net-snmp timers,
 * then handles the answers its callback recorded, walk deadlines and idle sessions. A request
 * passes attach, send_next and handle_answer to finish, which puts its result in the client's
 * inbox and wakes the SnmpPoller on its own eventfd.
 */
#include "snmp/snmp_engine.h"

#include "keychain/secret_bytes.h"
#include "snmp/snmp_poller.h"

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>

#include <openssl/crypto.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

// net-snmp last: its headers define short macros of their own.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>

namespace {

using Clock = std::chrono::steady_clock;

// Varbinds per GET: a device's answer to forty short objects fits one
// Ethernet frame.
constexpr int kGetChunk = 40;
// How long a session with nothing to do stays open: the facts dialog reads
// counters again a few seconds later, and a v3 session keeps its discovery.
constexpr auto kIdleKeep = std::chrono::seconds(15);

// Declared ahead because Request points at the Session that carries it.
struct Session;

// What the callback recorded for the PDU in flight: None until it fires, Report for an SNMPv3
// report or security error.
enum class Outcome : std::uint8_t { None, Response, Report, Timeout, SendFailed };

// Discovery requests are made by the engine itself when a v3 session opens and never reach a
// client.
enum class Kind : std::uint8_t { Get, Walk, Discovery };

// One root of a walk: last is the OID to continue from (the root at first), and the column stays
// open until a row leaves the root's subtree or the agent reports end of MIB view.
struct Column {
    SnmpOid root;
    SnmpType type = SnmpType::Any;
    SnmpOid last;
    bool open = true;
    QList<SnmpVarbind> rows;
};

// One GET, walk or discovery. Its id is also handed to net-snmp as the callback's magic value, so
// a late callback for a dropped request finds nothing and does nothing.
struct Request {
    quint64 id = 0;
    Kind kind = Kind::Get;
    std::shared_ptr<SnmpClient> client;  // empty for the engine's own requests
    SnmpTarget target;
    QList<SnmpOid> oids;
    SnmpWalkPlan plan;
    Clock::time_point started;
    Clock::time_point deadline;
    Session* session = nullptr;
    bool active = false;  // counted against the limit of requests under way
    // Set at net-snmp's first resend: the request no longer counts against max_active, and attach
    // lets it through without waiting for a place.
    bool gave_place = false;  // its agent was silent for a whole time-out
    // A v2c time-out parked until the probe session tells whether the agent answers at all.
    bool waiting_for_probe = false;

    // The answer to the PDU in flight, filled by net-snmp's callback.
    bool in_flight = false;
    Outcome outcome = Outcome::None;
    int report = 0;  // SNMPERR_* of a report
    long error_status = 0;
    long error_index = 0;
    std::vector<SnmpVarbind> answer;

    // GET
    int next_oid = 0;
    // Varbinds per GET PDU, halved at each tooBig answer.
    int chunk = kGetChunk;
    int asked_count = 0;
    QList<SnmpVarbind> got;

    // walk
    std::vector<Column> columns;
    // Indices into columns, in the order their varbinds stand in the PDU; the answer's rows cycle
    // through them.
    std::vector<int> asked;  // columns in the PDU in flight
    bool stamped = false;
    int rows = 0;
    // Replaced by the plan's max_varbinds (at least 1) when a walk starts, halved at each tooBig.
    int varbind_cap = 60;
};

// A credential's master key (Ku) computed once from the passphrase and shared
// by every session with the same passphrase and hash.
struct KuEntry {
    SnmpAuthProtocol auth = SnmpAuthProtocol::Sha1;
    std::shared_ptr<const SecretBytes> passphrase;
    // The key as generate_Ku writes it; ku_len is its real length, and the array is wiped when the
    // last session lets go.
    unsigned char ku[USM_AUTH_KU_LEN] = {};
    size_t ku_len = 0;
    // Sessions using this entry; release_ku removes the entry at zero.
    int refs = 0;
};

// One USM user of the process-wide table of net-snmp: (engine ID, name) is
// its key there, so two sessions with different keys for the same engine and
// name must not be open at once.
struct UsmEntry {
    const KuEntry* ku = nullptr;
    SnmpPrivProtocol priv = SnmpPrivProtocol::Aes128;
    // Sessions sharing the registered user; the user leaves net-snmp's table when this reaches
    // zero.
    int refs = 0;
};

// Unknown until a v2c time-out needs it; Running while the probe session discovers; then Answers
// or Silent for the rest of the session's life.
enum class ProbeState : std::uint8_t { Unknown, Running, Answers, Silent };

// One net-snmp session for an address, port, credential, time-out and retries, shared by every
// request with the same ones; probe sessions are never shared.
struct Session {
    QString address;
    std::uint16_t port = 161;
    SnmpCredential credential;  // empty secret for a probe session
    int timeout_ms = 1000;
    int retries = 2;
    bool is_probe = false;
    // Opaque handle from snmp_sess_open, given back to every snmp_sess_* call.
    void* sp = nullptr;
    int fd = -1;
    // Discovering until the engine ID is known, WaitingForUser while another session holds the
    // same USM key with other keys, Ready when PDUs may go out.
    enum class State : std::uint8_t { Discovering, WaitingForUser, Ready } state = State::Ready;
    std::vector<quint64> waiting;  // requests to send once the session is ready
    std::set<quint64> users;       // requests that belong to it
    // When net-snmp next wants snmp_sess_timeout for this session; also the key of the session's
    // entry in timers.
    std::optional<Clock::time_point> timer;
    std::optional<Clock::time_point> idle_since;
    KuEntry* ku = nullptr;
    // Registered in the USM table: the key of usm_users and the engine ID
    // it holds (engine IDs may hold zero bytes, so they are kept apart).
    QByteArray usm_key;
    QByteArray usm_engine;
    QByteArray wanted_key;  // while waiting for another session's user to go
    // v2c: whether the agent answers an SNMPv3 discovery, which tells a
    // community the agent refuses from an agent that is not there.
    ProbeState probe = ProbeState::Unknown;
    bool answered = false;  // some answer came back with this credential
    // A v2c session and its probe point at each other; close_session clears both sides so neither
    // is left pointing at a closed one.
    Session* probe_session = nullptr;
    Session* probe_of = nullptr;
};

// The same object is equal at once; otherwise the bytes are compared with CRYPTO_memcmp, whose
// time does not depend on where they differ.
bool same_secret(const std::shared_ptr<const SecretBytes>& a, const std::shared_ptr<const SecretBytes>& b)
{
    if (a == b)
        return true;
    if (!a || !b || a->size() != b->size())
        return false;
    return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

// For v2c only the community counts; user, auth and priv matter only for v3.
bool same_credential(const SnmpCredential& a, const SnmpCredential& b)
{
    if (a.version != b.version || !same_secret(a.secret, b.secret))
        return false;
    if (a.version == SnmpVersion::V2c)
        return true;
    return a.user == b.user && a.auth == b.auth && a.priv == b.priv;
}

// The table is indexed by the SNMP error-status number; a number past it is shown as digits.
QString error_status_name(long status)
{
    static const char* const names[] = {"noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr",
                                        "noAccess", "wrongType", "wrongLength", "wrongEncoding", "wrongValue",
                                        "noCreation", "inconsistentValue", "resourceUnavailable", "commitFailed",
                                        "undoFailed", "authorizationError", "notWritable", "inconsistentName"};
    if (status >= 0 && status < static_cast<long>(std::size(names)))
        return QString::fromLatin1(names[status]);
    return QString::number(status);
}

QString auth_name(SnmpAuthProtocol auth) { return auth == SnmpAuthProtocol::Sha256 ? QStringLiteral("SHA-256") : QStringLiteral("SHA"); }

// Copies one net-snmp variable into an SnmpVarbind, arc by arc, so nothing points into the PDU
// after net-snmp frees it.
SnmpVarbind varbind_of(const netsnmp_variable_list* v)
{
    SnmpVarbind out;
    std::vector<std::uint32_t> arcs(v->name_length);
    for (size_t i = 0; i < v->name_length; ++i)
        arcs[i] = static_cast<std::uint32_t>(v->name[i]);
    out.oid = SnmpOid(std::move(arcs));
    switch (v->type) {
    case ASN_INTEGER:
        out.type = SnmpType::Integer;
        // A value pointer of null gives 0.
        out.integer = v->val.integer ? static_cast<std::int32_t>(*v->val.integer) : 0;
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
        out.type = static_cast<SnmpType>(v->type);
        // Counter32, Gauge32 and TimeTicks go through a 32-bit unsigned cast, so a value stored in
        // a wider long keeps only its low 32 bits.
        out.integer = v->val.integer ? static_cast<std::uint32_t>(*v->val.integer) : 0;
        break;
    case ASN_COUNTER64:
        out.type = SnmpType::Counter64;
        if (v->val.counter64)
            out.counter64 = (static_cast<std::uint64_t>(v->val.counter64->high & 0xffffffffu) << 32) |
                            (v->val.counter64->low & 0xffffffffu);
        break;
    case ASN_OCTET_STR:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
        out.type = static_cast<SnmpType>(v->type);
        if (v->val.string && v->val_len)
            out.bytes = QByteArray(reinterpret_cast<const char*>(v->val.string), static_cast<qsizetype>(v->val_len));
        break;
    case ASN_OBJECT_ID: {
        out.type = SnmpType::ObjectId;
        // val_len counts bytes, so it is divided by the size of one arc.
        const size_t n = v->val.objid ? v->val_len / sizeof(oid) : 0;
        std::vector<std::uint32_t> value(n);
        for (size_t i = 0; i < n; ++i)
            value[i] = static_cast<std::uint32_t>(v->val.objid[i]);
        out.oid_value = SnmpOid(std::move(value));
        break;
    }
    case ASN_NULL:
        out.type = SnmpType::Null;
        break;
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
        out.type = static_cast<SnmpType>(v->type);
        break;
    default:
        // Opaque-wrapped floats and the like: kept as an opaque value
        // without content, so a check for the expected type refuses it.
        out.type = SnmpType::Opaque;
        break;
    }
    return out;
}

// Adds a name with a NULL value, as GET and GETBULK requests carry; a name longer than MAX_OID_LEN
// is cut to that length.
void add_null(netsnmp_pdu* pdu, const SnmpOid& name)
{
    oid arcs[MAX_OID_LEN];
    const size_t n = std::min<size_t>(name.size(), MAX_OID_LEN);
    for (size_t i = 0; i < n; ++i)
        arcs[i] = name[i];
    snmp_add_null_var(pdu, arcs, n);
}

// Wipes what net-snmp's copy of a session holds of a secret.
void wipe_session_secrets(netsnmp_session* s)
{
    if (!s)
        return;
    if (s->community && s->community_len)
        OPENSSL_cleanse(s->community, s->community_len);
    // Both key buffers are wiped whole, whatever length was used.
    OPENSSL_cleanse(s->securityAuthKey, sizeof(s->securityAuthKey));
    OPENSSL_cleanse(s->securityPrivKey, sizeof(s->securityPrivKey));
}

// Every key and master key is wiped before usm_free_user releases the user.
void wipe_and_free_user(struct usmUser* user)
{
    if (user->authKey)
        OPENSSL_cleanse(user->authKey, user->authKeyLen);
    if (user->privKey)
        OPENSSL_cleanse(user->privKey, user->privKeyLen);
    if (user->authKeyKu)
        OPENSSL_cleanse(user->authKeyKu, user->authKeyKuLen);
    if (user->privKeyKu)
        OPENSSL_cleanse(user->privKeyKu, user->privKeyKuLen);
    usm_free_user(user);
}

// call_once: shared() can make a new engine after the last one went, and the library must still be
// set up once per process.
void init_library_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Nothing from disk: no snmp.conf, no persistent state, no MIB
        // files (every OID is numeric), and no signal-driven alarms.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
        netsnmp_set_mib_directory("");
        // The library writes nowhere: no log may ever carry what it saw.
        snmp_disable_log();
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        // After the settings above, so init_snmp runs with them in force.
        init_snmp("kestrune");
        // The probe user of engine discovery (empty name, no keys), made
        // once as net-snmp's own discovery makes it.
        if (!usm_get_user(nullptr, 0, const_cast<char*>(""))) {
            auto* user = static_cast<struct usmUser*>(calloc(1, sizeof(struct usmUser)));
            user->name = strdup("");
            user->secName = strdup("");
            user->authProtocolLen = OID_LENGTH(usmNoAuthProtocol);
            user->authProtocol = snmp_duplicate_objid(usmNoAuthProtocol, user->authProtocolLen);
            user->privProtocolLen = OID_LENGTH(usmNoPrivProtocol);
            user->privProtocol = snmp_duplicate_objid(usmNoPrivProtocol, user->privProtocolLen);
            usm_add_user(user);
        }
    });
}

}  // namespace

// State of the engine: the part above the thread-only marker is touched from callers' threads
// under mutex, the rest only by the engine's thread.
struct SnmpEngine::Impl {
    struct Start {
        std::unique_ptr<Request> request;
    };
    struct Cancel {
        quint64 id;
    };
    struct CancelClient {
        // Held until handled, so a new client at the same address is never
        // taken for this one.
        std::shared_ptr<SnmpClient> client;
    };
    using Command = std::variant<Start, Cancel, CancelClient>;

    std::thread thread;
    // Guards commands and stopping, the only state callers' threads share with the loop.
    std::mutex mutex;
    std::deque<Command> commands;
    bool stopping = false;
    // An eventfd whose counter adds up, so many posts before the loop wakes cost one wake-up.
    int wake_fd = -1;
    // Atomic because submit_get and submit_walk take ids on callers' threads; the engine takes
    // discovery ids from it too.
    std::atomic<quint64> next_id{1};

    // Engine thread only from here on.
    int epoll_fd = -1;
    // Replaced in run from the process's file limit.
    std::size_t max_sessions = 1000;
    // Requests waiting on an answer at once; the rest wait their turn. A
    // burst of thousands would overflow the receive queue of an agent that
    // answers for many addresses (or of a firewall between). A request sent
    // again after a whole time-out gives its place up: silent agents must
    // not hold back the ones that answer.
    std::size_t max_active = 64;
    std::size_t active = 0;
    std::unordered_map<quint64, std::unique_ptr<Request>> requests;
    std::unordered_map<Session*, std::unique_ptr<Session>> sessions;
    // Key "address:port"; may hold several sessions for different credentials, timings or a probe.
    std::unordered_map<QString, std::vector<Session*>> by_address;
    // Ordered by time, so the earliest is first for wait_ms and fire_timers.
    std::set<std::pair<Clock::time_point, Session*>> timers;
    std::set<std::pair<Clock::time_point, Session*>> idle;
    std::set<std::pair<Clock::time_point, quint64>> deadlines;
    std::deque<quint64> pending;  // waiting for a session slot
    // Ids whose outcome the callback set during a net-snmp call; handled after that call has
    // returned.
    std::vector<quint64> answered;  // outcome set by the callback, not yet handled
    std::vector<std::unique_ptr<KuEntry>> ku_cache;
    std::map<QByteArray, UsmEntry> usm_users;
    std::vector<Session*> waiting_for_user;
    // Used only to hand one socket at a time to net-snmp; its bit is cleared after every call.
    netsnmp_large_fd_set fds{};
    // True while snmp_sess_close runs, so the time-outs it reports for open PDUs are ignored.
    bool closing = false;

    // Lets the static net-snmp callback reach the engine; set only on the engine's thread.
    static thread_local Impl* current;

    // The write comes after the lock is released; the loop takes every command queued by then in
    // one batch.
    void post(Command command)
    {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    void run();
    void handle(Command& command);
    void start(std::unique_ptr<Request> request);
    void attach(Request& r);
    Session* find_or_open(const Request& r, QString* failure);
    Session* open_session(const QString& address, std::uint16_t port, const SnmpCredential& credential,
                          int timeout_ms, int retries, bool probe, QString* failure);
    void close_session(Session* s);
    void session_ready(Session* s);
    void discovery_done(Session* s, bool answered);
    void register_user(Session* s);
    void release_user(Session* s);
    KuEntry* ku_for(const SnmpCredential& credential);
    void release_ku(KuEntry* ku);
    void send_next(Request& r);
    bool send_pdu(Request& r, netsnmp_pdu* pdu);
    void handle_answer(Request& r);
    void handle_get_answer(Request& r);
    void handle_walk_answer(Request& r);
    void handle_timeout(Request& r);
    void finish(Request& r, SnmpError error);
    void finish_ok(Request& r);
    void drop(quint64 id);
    void detach(Request& r);
    void update_timer(Session* s);
    void mark_idle(Session* s);
    void read_session(Session* s);
    void fire_timers();
    void fire_deadlines();
    void close_idle(bool only_expired);
    void start_pending();
    int wait_ms() const;
    void shutdown();

    static int callback(int op, netsnmp_session* sp, int reqid, netsnmp_pdu* pdu, void* magic);
    void on_callback(int op, netsnmp_session* sp, netsnmp_pdu* pdu, quint64 id);
};

thread_local SnmpEngine::Impl* SnmpEngine::Impl::current = nullptr;

// ---------------------------------------------------------------------------
// The public face: commands go to the engine's thread through a queue.

std::shared_ptr<SnmpEngine> SnmpEngine::shared()
{
    // A weak pointer: the engine lives while some holder keeps it, and the first call after the
    // last one is gone makes a new engine and thread.
    static std::mutex mutex;
    static std::weak_ptr<SnmpEngine> instance;
    std::lock_guard lock(mutex);
    auto engine = instance.lock();
    if (!engine) {
        engine.reset(new SnmpEngine);
        instance = engine;
    }
    return engine;
}

SnmpEngine::SnmpEngine() : d(std::make_unique<Impl>())
{
    // Made before the thread starts, since run registers it with epoll at once.
    d->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake_fd < 0)
        throw std::runtime_error("eventfd failed");
    d->thread = std::thread([impl = d.get()] { impl->run(); });
}

// stopping is set under the lock and the thread woken; the loop breaks before handling anything
// still queued, and requests still under way end without a result.
SnmpEngine::~SnmpEngine()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(d->wake_fd, &one, sizeof one);
    d->thread.join();
    ::close(d->wake_fd);
}

quint64 SnmpEngine::submit_get(std::shared_ptr<SnmpClient> client, const SnmpTarget& target, const QList<SnmpOid>& oids)
{
    auto r = std::make_unique<Request>();
    // The id is taken on the caller's thread, so it is returned at once and can be cancelled even
    // before the engine has seen the Start.
    r->id = d->next_id.fetch_add(1);
    r->kind = Kind::Get;
    r->client = std::move(client);
    r->target = target;
    r->oids = oids;
    const quint64 id = r->id;
    d->post(Impl::Start{std::move(r)});
    return id;
}

quint64 SnmpEngine::submit_walk(std::shared_ptr<SnmpClient> client, const SnmpTarget& target, const SnmpWalkPlan& plan)
{
    auto r = std::make_unique<Request>();
    r->id = d->next_id.fetch_add(1);
    r->kind = Kind::Walk;
    r->client = std::move(client);
    r->target = target;
    r->plan = plan;
    const quint64 id = r->id;
    d->post(Impl::Start{std::move(r)});
    return id;
}

void SnmpEngine::cancel(quint64 request_id) { d->post(Impl::Cancel{request_id}); }

void SnmpEngine::cancel_client(std::shared_ptr<SnmpClient> client) { d->post(Impl::CancelClient{std::move(client)}); }

// ---------------------------------------------------------------------------
// The engine's thread.

void SnmpEngine::Impl::run()
{
    current = this;
    init_library_once();
    // Room for 1024 descriptors at first; the set only ever carries one session's socket at a
    // time.
    netsnmp_large_fd_set_init(&fds, 1024);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake);
    // Every open session holds a socket: stay well inside the process's
    // limit of open files, leaving the rest of the program its share.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        max_sessions = std::clamp<std::size_t>(limit.rlim_cur > 512 ? (limit.rlim_cur - 256) / 2 : 64, 64, 2000);

    std::vector<epoll_event> events(256);
    // One turn: commands, queued requests, socket reads, net-snmp timers, recorded answers, walk
    // deadlines, idle sessions.
    for (;;) {
        std::deque<Command> batch;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
            // Swapped out so the commands are handled with the lock released and callers never
            // wait on the engine's work.
            batch.swap(commands);
        }
        for (Command& c : batch)
            handle(c);
        start_pending();

        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms());
        for (int i = 0; i < n; ++i) {
            // The wake eventfd is registered with a null pointer; every session socket carries its
            // Session.
            auto* s = static_cast<Session*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (!s) {
                std::uint64_t count = 0;
                // Reading resets the eventfd's counter so epoll stops reporting it.
                [[maybe_unused]] const auto got = ::read(wake_fd, &count, sizeof count);
                continue;
            }
            // A session closed by an earlier event of this batch.
            if (sessions.count(s))
                read_session(s);
        }
        fire_timers();
        // Answers are handled after net-snmp has returned: sending or
        // closing from inside its callback would pull the request list
        // from under it.
        while (!answered.empty()) {
            std::vector<quint64> now;
            now.swap(answered);
            // The outer loop repeats because handling one answer can queue another, as a failed
            // discovery send does in open_session.
            for (quint64 id : now) {
                auto it = requests.find(id);
                if (it != requests.end())
                    handle_answer(*it->second);
            }
        }
        fire_deadlines();
        close_idle(true);
    }
    shutdown();
}

void SnmpEngine::Impl::shutdown()
{
    // Cleared first, so close_session finds none of the requests and no result is delivered for
    // them.
    requests.clear();
    std::vector<Session*> all;
    for (auto& [s, owner] : sessions)
        all.push_back(s);
    for (Session* s : all)
        close_session(s);
    // Wiped before the entries are freed.
    for (auto& ku : ku_cache)
        OPENSSL_cleanse(ku->ku, sizeof ku->ku);
    ku_cache.clear();
    netsnmp_large_fd_set_cleanup(&fds);
    ::close(epoll_fd);
    current = nullptr;
}

// Milliseconds until the earliest of the next net-snmp timer, walk deadline or idle expiry; -1,
// when none is set, lets epoll wait for the wake eventfd or a socket.
int SnmpEngine::Impl::wait_ms() const
{
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    if (!timers.empty())
        consider(timers.begin()->first);
    if (!deadlines.empty())
        consider(deadlines.begin()->first);
    if (!idle.empty())
        consider(idle.begin()->first + kIdleKeep);
    if (!next)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next - Clock::now()).count();
    if (left <= 0)
        return 0;
    // Rounded up: net-snmp's expiry is strict, waking a little early spins.
    return static_cast<int>(std::min<long long>((left + 999) / 1000 + 1, 60000));
}

void SnmpEngine::Impl::handle(Command& command)
{
    if (auto* s = std::get_if<Start>(&command)) {
        start(std::move(s->request));
    } else if (auto* c = std::get_if<Cancel>(&command)) {
        drop(c->id);
    } else if (auto* cc = std::get_if<CancelClient>(&command)) {
        // Ids are collected first because drop erases from requests.
        std::vector<quint64> ids;
        for (auto& [id, r] : requests) {
            if (r->client == cc->client)
                ids.push_back(id);
        }
        for (quint64 id : ids)
            drop(id);
        // drop does not touch pending, so ids of dropped requests are taken out here.
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [this](quint64 id) { return !requests.count(id); }),
                      pending.end());
    }
}

void SnmpEngine::Impl::start(std::unique_ptr<Request> request)
{
    Request& r = *request;
    r.started = Clock::now();
    // Only a walk with a positive budget gets a deadline.
    const int budget = r.kind == Kind::Walk ? r.plan.budget_ms : 0;
    if (budget > 0) {
        r.deadline = r.started + std::chrono::milliseconds(budget);
        deadlines.insert({r.deadline, r.id});
    }
    // Stored before the checks below, so finish can find and drop it by id.
    requests.emplace(r.id, std::move(request));

    QHostAddress address;
    // The address must be an IPv4 literal; host names are resolved before a target is made.
    if (!address.setAddress(r.target.address) || address.protocol() != QHostAddress::IPv4Protocol) {
        finish(r, {SnmpErrorKind::Local, QStringLiteral("«%1» не является адресом IPv4.").arg(r.target.address)});
        return;
    }
    // No secret, or v3 without a user, ends the request before any session is looked for.
    if (!r.target.credential.secret || (r.target.credential.version == SnmpVersion::V3 && r.target.credential.user.isEmpty())) {
        finish(r, {SnmpErrorKind::Local, QStringLiteral("Для %1 не задана учётная запись SNMP.").arg(r.target.address)});
        return;
    }
    // A GET of no OIDs, or a walk of no roots, succeeds at once with no rows.
    if (r.kind == Kind::Get && r.oids.isEmpty()) {
        finish_ok(r);
        return;
    }
    if (r.kind == Kind::Walk) {
        if (r.plan.roots.isEmpty()) {
            finish_ok(r);
            return;
        }
        for (qsizetype i = 0; i < r.plan.roots.size(); ++i) {
            Column c;
            c.root = r.plan.roots[i];
            c.last = c.root;
            // A root without a type gets Any, which handle_walk_answer does not check.
            c.type = i < r.plan.types.size() ? r.plan.types[i] : SnmpType::Any;
            r.columns.push_back(std::move(c));
        }
        r.varbind_cap = std::max(1, r.plan.max_varbinds);
    }
    attach(r);
}

// Starts a request on a session or queues it. A new request waits in pending while max_active
// requests are under way; one that already counts or has given its place goes on.
void SnmpEngine::Impl::attach(Request& r)
{
    if (!r.active && !r.gave_place && active >= max_active) {
        pending.push_back(r.id);
        return;
    }
    QString failure;
    Session* s = find_or_open(r, &failure);
    if (!s) {
        // No failure text means only that no session slot was free; a text means the session could
        // not be opened.
        if (failure.isEmpty())
            pending.push_back(r.id);  // no free slot: waits for a session to close
        else
            finish(r, {SnmpErrorKind::Local, failure});
        return;
    }
    r.session = s;
    s->users.insert(r.id);
    // A request is counted once, however often it is attached again.
    if (!r.active && !r.gave_place) {
        r.active = true;
        ++active;
    }
    // A session being used again leaves the idle set.
    if (s->idle_since) {
        idle.erase({*s->idle_since, s});
        s->idle_since.reset();
    }
    // On a session still discovering or waiting for its user, the request waits in waiting until
    // session_ready or a failed discovery.
    if (s->state == Session::State::Ready)
        send_next(r);
    else
        s->waiting.push_back(r.id);
}

Session* SnmpEngine::Impl::find_or_open(const Request& r, QString* failure)
{
    const QString key = r.target.address + u':' + QString::number(r.target.port);
    auto it = by_address.find(key);
    if (it != by_address.end()) {
        // A session is reused only with the same credential, time-out and retries; probe sessions
        // are never handed out.
        for (Session* s : it->second) {
            if (!s->is_probe && same_credential(s->credential, r.target.credential) &&
                s->timeout_ms == r.target.timeout_ms && s->retries == r.target.retries)
                return s;
        }
    }
    if (sessions.size() >= max_sessions) {
        // Closes the oldest idle session, expired or not, to make room.
        close_idle(false);
        if (sessions.size() >= max_sessions)
            return nullptr;
    }
    return open_session(r.target.address, r.target.port, r.target.credential, r.target.timeout_ms,
                        r.target.retries, false, failure);
}

// One master key per hash and passphrase: a hit adds a reference, a miss computes the key once.
KuEntry* SnmpEngine::Impl::ku_for(const SnmpCredential& credential)
{
    for (auto& entry : ku_cache) {
        if (entry->auth == credential.auth && same_secret(entry->passphrase, credential.secret)) {
            ++entry->refs;
            return entry.get();
        }
    }
    auto entry = std::make_unique<KuEntry>();
    entry->auth = credential.auth;
    entry->passphrase = credential.secret;
    entry->ku_len = sizeof entry->ku;
    const oid* proto = usmHMACSHA1AuthProtocol;
    u_int proto_len = OID_LENGTH(usmHMACSHA1AuthProtocol);
    if (credential.auth == SnmpAuthProtocol::Sha256) {
#ifdef NETSNMP_USMAUTH_HMAC192SHA256
        proto = usmHMAC192SHA256AuthProtocol;
        proto_len = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
#else
        // Without SHA-256 support in the library there is no key; open_session reports the
        // algorithm as unsupported.
        return nullptr;
#endif
    }
    // RFC 3414 refuses passphrases under eight characters; net-snmp too.
    if (credential.secret->size() < 8 ||
        generate_Ku(proto, proto_len, const_cast<u_char*>(credential.secret->data()), credential.secret->size(),
                    entry->ku, &entry->ku_len) != SNMPERR_SUCCESS) {
        OPENSSL_cleanse(entry->ku, sizeof entry->ku);
        return nullptr;
    }
    entry->refs = 1;
    ku_cache.push_back(std::move(entry));
    return ku_cache.back().get();
}

// v2c and probe sessions hold no key and pass null.
void SnmpEngine::Impl::release_ku(KuEntry* ku)
{
    if (!ku || --ku->refs > 0)
        return;
    OPENSSL_cleanse(ku->ku, sizeof ku->ku);
    ku_cache.erase(std::remove_if(ku_cache.begin(), ku_cache.end(), [ku](auto& e) { return e.get() == ku; }),
                   ku_cache.end());
}

// Opens a net-snmp session and registers its socket with epoll and the session in sessions and
// by_address. A v3 or probe session also starts its discovery at once.
Session* SnmpEngine::Impl::open_session(const QString& address, std::uint16_t port, const SnmpCredential& credential,
                                        int timeout_ms, int retries, bool probe, QString* failure)
{
    auto owned = std::make_unique<Session>();
    Session* s = owned.get();
    s->address = address;
    s->port = port;
    s->credential = credential;
    s->timeout_ms = timeout_ms;
    s->retries = retries;
    s->is_probe = probe;

    const QByteArray peer = QStringLiteral("udp:%1:%2").arg(address).arg(port).toLatin1();
    netsnmp_session in;
    snmp_sess_init(&in);
    in.peername = const_cast<char*>(peer.constData());
    // net-snmp takes microseconds: 1000 ms become 1000000 µs, bounded to 10 ms to 10 min; retries
    // are bounded to 0 to 20.
    in.timeout = static_cast<long>(std::clamp(timeout_ms, 10, 600000)) * 1000;
    in.retries = std::clamp(retries, 0, 20);
    in.callback = nullptr;
    // Engine discovery is ours, asynchronous: net-snmp's own waits for the
    // answer and would stall every other agent on this thread.
    in.flags |= SNMP_FLAGS_DONT_PROBE;
    const bool v3 = probe || credential.version == SnmpVersion::V3;
    if (!v3) {
        in.version = SNMP_VERSION_2c;
        in.community = const_cast<u_char*>(credential.secret->data());
        in.community_len = credential.secret->size();
    } else {
        in.version = SNMP_VERSION_3;
        in.securityModel = SNMP_SEC_MODEL_USM;
        // The probe speaks v3 with an empty user, no authentication and no keys, whatever
        // credential was passed.
        if (probe) {
            in.securityName = const_cast<char*>("");
            in.securityNameLen = 0;
            in.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        } else {
            // Takes a reference on the shared key; each failure path below releases it, and
            // close_session releases it later.
            s->ku = ku_for(credential);
            if (!s->ku) {
                *failure = credential.secret->size() < 8
                               ? QStringLiteral("Пароль SNMPv3 для %1 короче 8 символов: агент его не примет.").arg(address)
                               : QStringLiteral("Алгоритм %1 не поддерживается библиотекой SNMP.").arg(auth_name(credential.auth));
                return nullptr;
            }
            in.securityName = const_cast<char*>(credential.user.constData());
            in.securityNameLen = static_cast<size_t>(credential.user.size());
            in.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
            if (credential.auth == SnmpAuthProtocol::Sha256) {
#ifdef NETSNMP_USMAUTH_HMAC192SHA256
                in.securityAuthProto = usmHMAC192SHA256AuthProtocol;
                in.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
#endif
            } else {
                in.securityAuthProto = usmHMACSHA1AuthProtocol;
                in.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
            }
            in.securityPrivProto = usmAESPrivProtocol;
            in.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
            // The same passphrase for authentication and privacy: Ku of the
            // privacy key is made with the authentication hash too.
            std::memcpy(in.securityAuthKey, s->ku->ku, s->ku->ku_len);
            in.securityAuthKeyLen = s->ku->ku_len;
            std::memcpy(in.securityPrivKey, s->ku->ku, s->ku->ku_len);
            in.securityPrivKeyLen = s->ku->ku_len;
        }
    }
    s->sp = snmp_sess_open(&in);
    // The local copies of the key are wiped as soon as the session is open.
    OPENSSL_cleanse(in.securityAuthKey, sizeof in.securityAuthKey);
    OPENSSL_cleanse(in.securityPrivKey, sizeof in.securityPrivKey);
    if (!s->sp) {
        *failure = QStringLiteral("Не удалось открыть сеанс SNMP с %1: %2")
                       .arg(address, QString::fromLocal8Bit(snmp_api_errstring(in.s_snmp_errno)));
        release_ku(s->ku);
        return nullptr;
    }
    netsnmp_session* internal = snmp_sess_session(s->sp);
    internal->flags |= SNMP_FLAGS_DONT_PROBE;  // opening clears it
    netsnmp_transport* transport = snmp_sess_transport(s->sp);
    // Without a socket there is nothing for epoll to watch, so the session is closed again.
    s->fd = transport ? transport->sock : -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    if (s->fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
        *failure = QStringLiteral("Не удалось открыть сеанс SNMP с %1.").arg(address);
        wipe_session_secrets(internal);
        snmp_sess_close(s->sp);
        release_ku(s->ku);
        return nullptr;
    }
    // Entered into the tables only after every step has succeeded.
    sessions.emplace(s, std::move(owned));
    by_address[address + u':' + QString::number(port)].push_back(s);

    if (v3) {
        // Discovery: an empty, unauthenticated GET; the agent's report
        // carries its engine ID, which net-snmp takes into the session.
        s->state = Session::State::Discovering;
        auto d = std::make_unique<Request>();
        d->id = next_id.fetch_add(1);
        d->kind = Kind::Discovery;
        d->session = s;
        d->started = Clock::now();
        d->target.address = address;
        // The Request stays where it is on the heap, so dr stays valid after its pointer moves
        // into requests.
        Request& dr = *d;
        requests.emplace(d->id, std::move(d));
        s->users.insert(dr.id);
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        pdu->version = SNMP_VERSION_3;
        pdu->securityName = strdup("");
        pdu->securityNameLen = 0;
        pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        pdu->securityModel = SNMP_SEC_MODEL_USM;
        // A send that fails gets a Timeout outcome, so the loop handles it as discovery with no
        // answer.
        if (!send_pdu(dr, pdu)) {
            // Nothing will come; handled as no answer at once.
            dr.outcome = Outcome::Timeout;
            answered.push_back(dr.id);
        }
    }
    return s;
}

// Unlinks the session from probes, timers, the idle set, epoll and by_address, closes it in
// net-snmp, then releases its USM user and key.
void SnmpEngine::Impl::close_session(Session* s)
{
    if (s->probe_session) {
        s->probe_session->probe_of = nullptr;
        s->probe_session = nullptr;
    }
    if (s->probe_of) {
        s->probe_of->probe_session = nullptr;
        s->probe_of = nullptr;
    }
    if (s->timer)
        timers.erase({*s->timer, s});
    if (s->idle_since)
        idle.erase({*s->idle_since, s});
    waiting_for_user.erase(std::remove(waiting_for_user.begin(), waiting_for_user.end(), s), waiting_for_user.end());
    if (s->fd >= 0)
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s->fd, nullptr);
    closing = true;  // net-snmp reports every open request as timed out
    // net-snmp's copy of the community and keys is wiped before it is closed.
    wipe_session_secrets(snmp_sess_session(s->sp));
    snmp_sess_close(s->sp);
    closing = false;
    const QString key = s->address + u':' + QString::number(s->port);
    auto& list = by_address[key];
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
    if (list.empty())
        by_address.erase(key);
    // Discovery requests end with their session; other requests lose their session pointer, and
    // send_next attaches such a request anew.
    for (quint64 id : s->users) {
        auto it = requests.find(id);
        if (it == requests.end())
            continue;
        if (it->second->kind == Kind::Discovery)
            requests.erase(it);
        else
            it->second->session = nullptr;
    }
    // Out of every table first: releasing its USM user may start sessions
    // that waited for it, and none of them may find this one.
    std::unique_ptr<Session> owned = std::move(sessions.at(s));
    sessions.erase(s);
    release_user(s);
    release_ku(s->ku);
}

// Puts the session's user into net-snmp's USM table, or shares one already there with the same
// keys, or parks the session. The key is engine ID, a zero byte, then the user name.
void SnmpEngine::Impl::register_user(Session* s)
{
    netsnmp_session* internal = snmp_sess_session(s->sp);
    const QByteArray engine(reinterpret_cast<const char*>(internal->securityEngineID),
                            static_cast<qsizetype>(internal->securityEngineIDLen));
    const QByteArray key = engine + '\0' + s->credential.user;
    auto it = usm_users.find(key);
    if (it == usm_users.end()) {
        // The first session for this engine and user creates the net-snmp user from its own keys.
        if (usm_create_user_from_session(internal) != SNMPERR_SUCCESS) {
            s->state = Session::State::Ready;  // sends fail and say why
            return;
        }
        usm_users.emplace(key, UsmEntry{s->ku, s->credential.priv, 1});
    } else if (it->second.ku == s->ku && it->second.priv == s->credential.priv) {
        ++it->second.refs;
        internal->flags |= SNMP_FLAGS_USER_CREATED;
    } else {
        // The same user of the same agent with other keys: net-snmp's table
        // holds one, so this session waits for the others to close. Those
        // with nothing to do close now (a passphrase just corrected in the
        // vault must not wait for the wrong one's idle time).
        std::vector<Session*> idle_holders;
        for (auto& [other, owner] : sessions) {
            if (other != s && other->usm_key == key && other->users.empty())
                idle_holders.push_back(other);
        }
        s->state = Session::State::WaitingForUser;
        s->wanted_key = key;
        waiting_for_user.push_back(s);
        for (Session* other : idle_holders)
            close_session(other);  // the last one registers this session's user
        return;
    }
    s->usm_key = key;
    s->usm_engine = engine;
    s->wanted_key.clear();
    session_ready(s);
}

void SnmpEngine::Impl::release_user(Session* s)
{
    if (s->usm_key.isEmpty())
        return;
    // Engine ID and name are copied before the fields are cleared, as the lookup in net-snmp's
    // table needs them.
    auto it = usm_users.find(s->usm_key);
    const QByteArray engine = s->usm_engine;
    const QByteArray name = s->credential.user;
    s->usm_key.clear();
    s->usm_engine.clear();
    // Other sessions still use the user: only this session's claim on it ends.
    if (it == usm_users.end() || --it->second.refs > 0)
        return;
    usm_users.erase(it);
    struct usmUser* user = usm_get_user(reinterpret_cast<const u_char*>(engine.constData()),
                                        static_cast<size_t>(engine.size()), const_cast<char*>(name.constData()));
    if (user) {
        usm_remove_user(user);
        wipe_and_free_user(user);
    }
    std::vector<Session*> retry;
    // Swapped out because register_user may park a session again.
    retry.swap(waiting_for_user);
    for (Session* w : retry) {
        if (sessions.count(w))
            register_user(w);
    }
}

void SnmpEngine::Impl::session_ready(Session* s)
{
    s->state = Session::State::Ready;
    std::vector<quint64> waiting;
    waiting.swap(s->waiting);
    // Requests dropped while the session was not ready are skipped.
    for (quint64 id : waiting) {
        auto it = requests.find(id);
        if (it != requests.end())
            send_next(*it->second);
    }
}

// Ends a discovery. A probe sets its parent's probe state, runs handle_timeout again for requests
// that waited on it and closes. A real session with no engine ID fails its waiting requests; one
// with an ID goes on to register_user.
void SnmpEngine::Impl::discovery_done(Session* s, bool engine_found)
{
    if (s->is_probe) {
        Session* parent = s->probe_of;
        if (parent) {
            parent->probe = engine_found ? ProbeState::Answers : ProbeState::Silent;
            parent->probe_session = nullptr;
            s->probe_of = nullptr;
            std::vector<quint64> waiters;
            for (quint64 id : parent->users) {
                auto it = requests.find(id);
                if (it != requests.end() && it->second->waiting_for_probe)
                    waiters.push_back(id);
            }
            for (quint64 id : waiters) {
                auto it = requests.find(id);
                // Looked up again, as ending one request can close sessions and drop others.
                if (it != requests.end())
                    handle_timeout(*it->second);
            }
        }
        close_session(s);
        return;
    }
    if (!engine_found) {
        const SnmpError error{SnmpErrorKind::NoResponse, QStringLiteral("Нет ответа SNMP от %1").arg(s->address)};
        std::vector<quint64> waiting;
        waiting.swap(s->waiting);
        for (quint64 id : waiting) {
            auto it = requests.find(id);
            if (it != requests.end())
                finish(*it->second, error);
        }
        // Closed at once: the next request discovers anew.
        if (s->users.empty())
            close_session(s);
        return;
    }
    register_user(s);
}

// ---------------------------------------------------------------------------
// Requests

bool SnmpEngine::Impl::send_pdu(Request& r, netsnmp_pdu* pdu)
{
    // Clears what the last answer left, so the callback starts from Outcome::None.
    Session* s = r.session;
    r.outcome = Outcome::None;
    r.answer.clear();
    r.report = 0;
    r.error_status = r.error_index = 0;
    // The request id travels as the callback's magic pointer; the callback casts it back.
    const int reqid = snmp_sess_async_send(s->sp, pdu, &Impl::callback,
                                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(r.id)));
    // A reqid of 0 means nothing was sent and the PDU is still ours to free.
    if (reqid == 0) {
        snmp_free_pdu(pdu);
        return false;
    }
    r.in_flight = true;
    // A PDU in flight gives net-snmp a new time-out to wait for.
    update_timer(s);
    return true;
}

void SnmpEngine::Impl::send_next(Request& r)
{
    if (!r.session) {
        attach(r);
        return;
    }
    netsnmp_pdu* pdu = nullptr;
    if (r.kind == Kind::Get) {
        pdu = snmp_pdu_create(SNMP_MSG_GET);
        // Example: 100 OIDs, chunk 40, next_oid 80 give 20 OIDs in this PDU.
        r.asked_count = static_cast<int>(std::min<qsizetype>(r.chunk, r.oids.size() - r.next_oid));
        for (int i = 0; i < r.asked_count; ++i)
            add_null(pdu, r.oids[r.next_oid + i]);
    } else {
        pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
        r.asked.clear();
        for (int i = 0; i < static_cast<int>(r.columns.size()); ++i) {
            if (r.columns[static_cast<std::size_t>(i)].open)
                r.asked.push_back(i);
        }
        // The stamp goes first as the one non-repeater, so its answer is the first varbind.
        r.stamped = r.plan.stamp.has_value();
        pdu->non_repeaters = r.stamped ? 1 : 0;
        // The cap is shared among the open columns: 60 varbinds over 14 columns give 4 repetitions
        // each, and 80 columns still get 1.
        pdu->max_repetitions = std::max<long>(1, r.varbind_cap / static_cast<long>(r.asked.size()));
        if (r.stamped)
            add_null(pdu, *r.plan.stamp);
        for (int c : r.asked)
            add_null(pdu, r.columns[static_cast<std::size_t>(c)].last);
    }
    if (!send_pdu(r, pdu)) {
        netsnmp_session* internal = snmp_sess_session(r.session->sp);
        finish(r, {SnmpErrorKind::Local, QStringLiteral("Не удалось отправить запрос SNMP на %1: %2")
                                             .arg(r.target.address,
                                                  QString::fromLocal8Bit(snmp_api_errstring(internal->s_snmp_errno)))});
    }
}

int SnmpEngine::Impl::callback(int op, netsnmp_session* sp, int, netsnmp_pdu* pdu, void* magic)
{
    // current is set only on the engine's thread; a call anywhere else records nothing.
    if (current)
        current->on_callback(op, sp, pdu, static_cast<quint64>(reinterpret_cast<std::uintptr_t>(magic)));
    return 1;
}

void SnmpEngine::Impl::on_callback(int op, netsnmp_session* sp, netsnmp_pdu* pdu, quint64 id)
{
    if (closing)
        return;
    auto it = requests.find(id);
    if (it == requests.end())
        return;
    Request& r = *it->second;
    // Only the first outcome of a PDU counts until it is handled.
    if (!r.in_flight || r.outcome != Outcome::None)
        return;
    switch (op) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (pdu->command == SNMP_MSG_REPORT) {
            const int type = snmpv3_get_report_type(pdu);
            // net-snmp sends this one again by itself, with the agent's time.
            if ((sp->s_snmp_errno == SNMPERR_NOT_IN_TIME_WINDOW || type == SNMPERR_NOT_IN_TIME_WINDOW) &&
                r.kind != Kind::Discovery)
                return;
            r.outcome = Outcome::Report;
            // snmpv3_get_report_type gives the SNMPERR_* code of the report's counter, which
            // handle_answer maps to an error.
            r.report = type;
        } else {
            r.outcome = Outcome::Response;
            r.error_status = pdu->errstat;
            r.error_index = pdu->errindex;
            for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
                r.answer.push_back(varbind_of(v));
        }
        break;
    case NETSNMP_CALLBACK_OP_SEC_ERROR:
        r.outcome = Outcome::Report;
        // A security error without a PDU is taken as not in time window.
        r.report = pdu ? snmpv3_get_report_type(pdu) : SNMPERR_NOT_IN_TIME_WINDOW;
        break;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
        r.outcome = Outcome::Timeout;
        break;
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
        r.outcome = Outcome::SendFailed;
        break;
    case NETSNMP_CALLBACK_OP_RESEND:
        // At the first resend the request gives its place up once, freeing a slot for a pending
        // request; it is not counted again later.
        if (r.active && r.kind != Kind::Discovery) {
            r.active = false;
            r.gave_place = true;
            --active;
        }
        return;
    default:
        return;
    }
    answered.push_back(id);
}

// Turns the outcome of the PDU just answered into the next step: a discovery result, the next GET
// chunk or walk step, a time-out check, or the end of the request.
void SnmpEngine::Impl::handle_answer(Request& r)
{
    if (!r.in_flight || r.outcome == Outcome::None)
        return;
    r.in_flight = false;
    Session* s = r.session;
    if (r.kind == Kind::Discovery) {
        bool found = false;
        // The agent's report, or any response, counts as found only when net-snmp has taken an
        // engine ID into the session.
        if (s && (r.outcome == Outcome::Report || r.outcome == Outcome::Response))
            found = snmp_sess_session(s->sp)->securityEngineIDLen > 0;
        const quint64 id = r.id;
        if (s)
            s->users.erase(id);
        // Erased before discovery_done, so the session's users no longer hold it.
        requests.erase(id);
        if (s)
            discovery_done(s, found);
        return;
    }
    // Any answer with this credential marks the session; handle_timeout then takes later silence
    // as just silence.
    if (s && (r.outcome == Outcome::Response || r.outcome == Outcome::Report))
        s->answered = true;
    switch (r.outcome) {
    case Outcome::Response:
        if (r.kind == Kind::Get)
            handle_get_answer(r);
        else
            handle_walk_answer(r);
        return;
    case Outcome::Timeout:
        handle_timeout(r);
        return;
    case Outcome::SendFailed:
        finish(r, {SnmpErrorKind::Local, QStringLiteral("Не удалось отправить запрос SNMP на %1.").arg(r.target.address)});
        return;
    case Outcome::Report: {
        const QString ip = r.target.address;
        const QString user = QString::fromUtf8(r.target.credential.user);
        // Each known USM report gets its own error kind and text naming the user and algorithm;
        // any other report is a protocol error.
        switch (r.report) {
        case SNMPERR_AUTHENTICATION_FAILURE:
            finish(r, {SnmpErrorKind::AuthFailure,
                       QStringLiteral("SNMPv3: агент %1 отверг подпись запроса (отчёт usmStatsWrongDigests): "
                                      "неверный пароль пользователя «%2» или не тот алгоритм аутентификации (%3).")
                           .arg(ip, user, auth_name(r.target.credential.auth))});
            return;
        case SNMPERR_UNKNOWN_USER_NAME:
            finish(r, {SnmpErrorKind::UnknownUser,
                       QStringLiteral("SNMPv3: агент %1 не знает пользователя «%2» (отчёт usmStatsUnknownUserNames).")
                           .arg(ip, user)});
            return;
        case SNMPERR_DECRYPTION_ERR:
            finish(r, {SnmpErrorKind::DecryptionFailure,
                       QStringLiteral("SNMPv3: агент %1 не смог расшифровать запрос (отчёт usmStatsDecryptionErrors): "
                                      "неверный пароль шифрования или не тот алгоритм (AES-128).")
                           .arg(ip)});
            return;
        case SNMPERR_UNSUPPORTED_SEC_LEVEL:
            finish(r, {SnmpErrorKind::UnsupportedSecurityLevel,
                       QStringLiteral("SNMPv3: для пользователя «%2» агент %1 не допускает уровень authPriv "
                                      "(отчёт usmStatsUnsupportedSecLevels).")
                           .arg(ip, user)});
            return;
        case SNMPERR_NOT_IN_TIME_WINDOW:
            finish(r, {SnmpErrorKind::NotInTimeWindow,
                       QStringLiteral("SNMPv3: агент %1 раз за разом отвечает, что запрос вне окна времени "
                                      "(отчёт usmStatsNotInTimeWindows).")
                           .arg(ip)});
            return;
        default:
            finish(r, {SnmpErrorKind::Protocol,
                       QStringLiteral("SNMPv3: агент %1 ответил отчётом об ошибке: %2")
                           .arg(ip, QString::fromLocal8Bit(snmp_api_errstring(r.report)))});
            return;
        }
    }
    case Outcome::None:
        return;
    }
}

// Ends a request that got no answer, or, on a v2c session that never answered, asks a v3 probe
// whether the agent is there before choosing between NoResponse and WrongCommunity.
void SnmpEngine::Impl::handle_timeout(Request& r)
{
    Session* s = r.session;
    const QString ip = r.target.address;
    const SnmpError silent{SnmpErrorKind::NoResponse, QStringLiteral("Нет ответа SNMP от %1").arg(ip)};
    // An agent that answered this community before is just not answering now.
    if (!s || s->credential.version != SnmpVersion::V2c || s->answered) {
        finish(r, silent);
        return;
    }
    // A v2c agent drops a request whose community it does not know, exactly
    // as if it were not there. An SNMPv3 discovery tells the two apart: most
    // agents answer it whatever their communities.
    switch (s->probe) {
    case ProbeState::Answers:
        finish(r, {SnmpErrorKind::WrongCommunity,
                   QStringLiteral("Агент SNMP на %1 не принимает community из связки ключей: на запросы SNMPv2c "
                                  "он молчит, хотя сам отвечает (на обнаружение SNMPv3).")
                       .arg(ip)});
        return;
    case ProbeState::Silent:
        finish(r, silent);
        return;
    case ProbeState::Running:
        r.waiting_for_probe = true;
        return;
    case ProbeState::Unknown: {
        r.waiting_for_probe = true;
        s->probe = ProbeState::Running;
        QString failure;
        // The probe gets the session's time-out, no retries and an empty credential; its discovery
        // starts inside open_session.
        Session* p = open_session(s->address, s->port, SnmpCredential{}, s->timeout_ms, 0, true, &failure);
        if (!p) {
            // With no probe session the agent counts as silent, so later time-outs on this session
            // end directly.
            s->probe = ProbeState::Silent;
            r.waiting_for_probe = false;
            finish(r, silent);
            return;
        }
        p->probe_of = s;
        s->probe_session = p;
        return;
    }
    }
}

void SnmpEngine::Impl::handle_get_answer(Request& r)
{
    const QString ip = r.target.address;
    // tooBig halves the chunk and sends the same OIDs again: 40, 20, 10, 5, 2, 1.
    if (r.error_status == SNMP_ERR_TOOBIG && r.chunk > 1) {
        r.chunk = std::max(1, r.chunk / 2);
        send_next(r);
        return;
    }
    if (r.error_status != 0) {
        // error_index counts from 1 within this chunk: next_oid 40 and error_index 3 name
        // oids[42].
        const qsizetype at = r.next_oid + r.error_index - 1;
        const QString where = r.error_index > 0 && at < r.oids.size() ? r.oids[at].toString() : QString();
        finish(r, {SnmpErrorKind::AgentError,
                   QStringLiteral("Агент %1 ответил ошибкой %2%3.")
                       .arg(ip, error_status_name(r.error_status),
                            where.isEmpty() ? QString() : QStringLiteral(" на %1").arg(where))});
        return;
    }
    // The answer must have exactly as many varbinds as asked, each with the OID asked at its
    // place.
    if (static_cast<int>(r.answer.size()) != r.asked_count) {
        finish(r, {SnmpErrorKind::Protocol, QStringLiteral("Агент %1 ответил %2 значениями на запрос %3.")
                                                .arg(ip)
                                                .arg(r.answer.size())
                                                .arg(r.asked_count)});
        return;
    }
    for (int i = 0; i < r.asked_count; ++i) {
        SnmpVarbind& vb = r.answer[static_cast<std::size_t>(i)];
        if (vb.oid != r.oids[r.next_oid + i]) {
            finish(r, {SnmpErrorKind::Protocol, QStringLiteral("Агент %1 ответил на %2 значением другого объекта (%3).")
                                                    .arg(ip, r.oids[r.next_oid + i].toString(), vb.oid.toString())});
            return;
        }
        r.got.append(std::move(vb));
    }
    r.next_oid += r.asked_count;
    if (r.next_oid < r.oids.size())
        send_next(r);
    else
        finish_ok(r);
}

void SnmpEngine::Impl::handle_walk_answer(Request& r)
{
    const QString ip = r.target.address;
    // tooBig halves the varbind cap and repeats the same step, as the columns' last OIDs are
    // unchanged.
    if (r.error_status == SNMP_ERR_TOOBIG && r.varbind_cap > 1) {
        r.varbind_cap = std::max(1, r.varbind_cap / 2);
        send_next(r);
        return;
    }
    if (r.error_status != 0) {
        finish(r, {SnmpErrorKind::AgentError,
                   QStringLiteral("Агент %1 ответил на обход ошибкой %2.").arg(ip, error_status_name(r.error_status))});
        return;
    }
    std::size_t at = 0;
    std::int64_t stamp = -1;
    if (r.stamped) {
        if (r.answer.empty()) {
            finish(r, {SnmpErrorKind::Protocol, QStringLiteral("Агент %1 прислал пустой ответ на обход.").arg(ip)});
            return;
        }
        const SnmpVarbind& s = r.answer[0];
        // The stamp is taken only from TimeTicks under the stamp OID; anything else leaves -1 on
        // this step's rows.
        if (s.type == SnmpType::TimeTicks && s.oid.isBelow(*r.plan.stamp))
            stamp = s.integer;
        at = 1;
    }
    if (at >= r.answer.size()) {
        finish(r, {SnmpErrorKind::Protocol, QStringLiteral("Агент %1 прислал пустой ответ на обход.").arg(ip)});
        return;
    }
    const std::size_t n = r.asked.size();
    // GETBULK answers row by row over the asked columns: with 3 columns the varbinds after the
    // stamp run c0, c1, c2, c0, c1, c2 and so on.
    for (std::size_t k = 0; at + k < r.answer.size(); ++k) {
        SnmpVarbind& vb = r.answer[at + k];
        Column& c = r.columns[static_cast<std::size_t>(r.asked[k % n])];
        if (!c.open)
            continue;
        // Leaving the root's subtree or the end of the MIB view closes the column; later varbinds
        // of it in this answer are skipped.
        if (vb.type == SnmpType::EndOfMibView || !vb.oid.isBelow(c.root)) {
            c.open = false;
            continue;
        }
        if (vb.type == SnmpType::NoSuchObject || vb.type == SnmpType::NoSuchInstance) {
            finish(r, {SnmpErrorKind::Protocol,
                       QStringLiteral("Агент %1 ответил %2 при обходе %3 (в ответ на GETBULK так отвечать нельзя); "
                                      "обход прерван.")
                           .arg(ip, snmp_type_name(vb.type), c.root.toString())});
            return;
        }
        // Each column's OIDs must rise strictly, else the walk would never end.
        if (vb.oid <= c.last) {
            finish(r, {SnmpErrorKind::Protocol,
                       QStringLiteral("Агент %1 нарушил порядок обхода: после %2 пришёл %3 (OID не возрастает); "
                                      "обход прерван.")
                           .arg(ip, c.last.toString(), vb.oid.toString())});
            return;
        }
        if (c.type != SnmpType::Any && vb.type != c.type) {
            finish(r, {SnmpErrorKind::Protocol, QStringLiteral("Агент %1 прислал для %2 значение типа %3 вместо %4; "
                                                               "обход прерван.")
                                                    .arg(ip, vb.oid.toString(), snmp_type_name(vb.type),
                                                         snmp_type_name(c.type))});
            return;
        }
        // max_rows counts rows of all columns together.
        if (++r.rows > r.plan.max_rows) {
            finish(r, {SnmpErrorKind::TooManyRows,
                       QStringLiteral("Агент %1 вернул больше %2 строк; обход остановлен.").arg(ip).arg(r.plan.max_rows)});
            return;
        }
        c.last = vb.oid;
        vb.stamp = stamp;
        c.rows.append(std::move(vb));
    }
    // Another GETBULK follows while any column is open.
    if (std::any_of(r.columns.begin(), r.columns.end(), [](const Column& c) { return c.open; }))
        send_next(r);
    else
        finish_ok(r);
}

void SnmpEngine::Impl::finish_ok(Request& r)
{
    finish(r, {});
}

// Builds the result, hands it to the client's inbox and drops the request. Rows are kept only on
// success; a walk's rows follow column after column, each column in OID order.
void SnmpEngine::Impl::finish(Request& r, SnmpError error)
{
    SnmpResult result;
    result.address = r.target.address;
    result.error = std::move(error);
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.started).count();
    if (result.error.ok()) {
        if (r.kind == Kind::Get) {
            result.rows = std::move(r.got);
        } else {
            qsizetype total = 0;
            for (const Column& c : r.columns)
                total += c.rows.size();
            result.rows.reserve(total);
            for (Column& c : r.columns)
                result.rows.append(std::move(c.rows));
        }
    }
    if (r.client) {
        std::lock_guard lock(r.client->mutex);
        // A wake_fd of -1 means the poller is gone, and the result is thrown away.
        if (r.client->wake_fd >= 0) {
            // One wake-up for as many results as pile up before the
            // poller's thread gets to them.
            const bool wake = r.client->inbox.empty();
            r.client->inbox.emplace_back(r.id, std::move(result));
            if (wake) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto n = ::write(r.client->wake_fd, &one, sizeof one);
            }
        }
    }
    drop(r.id);
}

// Forgets a request: its deadline, its active slot, its place on the session. A session left
// without requests goes idle, or closes at once when a parked session wants its USM key.
void SnmpEngine::Impl::drop(quint64 id)
{
    auto it = requests.find(id);
    if (it == requests.end())
        return;
    Request& r = *it->second;
    if (r.deadline != Clock::time_point{})
        deadlines.erase({r.deadline, id});
    Session* s = r.session;
    if (r.active)
        --active;
    requests.erase(it);
    if (s) {
        s->users.erase(id);
        s->waiting.erase(std::remove(s->waiting.begin(), s->waiting.end(), id), s->waiting.end());
        if (s->users.empty()) {
            // Done, and another session waits for its USM user: it goes now.
            const bool in_the_way =
                !s->usm_key.isEmpty() && std::any_of(waiting_for_user.begin(), waiting_for_user.end(),
                                                     [s](const Session* w) { return w->wanted_key == s->usm_key; });
            if (in_the_way)
                close_session(s);
            else
                mark_idle(s);
        }
    }
}

void SnmpEngine::Impl::mark_idle(Session* s)
{
    // Only a session with no requests is marked; the time set starts close_idle's kIdleKeep
    // countdown.
    if (!s->users.empty() || s->idle_since)
        return;
    // A probe or a session without a discovered engine is not worth keeping.
    s->idle_since = Clock::now();
    idle.insert({*s->idle_since, s});
}

// ---------------------------------------------------------------------------
// Sockets and clocks

void SnmpEngine::Impl::update_timer(Session* s)
{
    if (s->timer) {
        timers.erase({*s->timer, s});
        s->timer.reset();
    }
    int numfds = 0;
    int block = 1;
    timeval tv{};
    // net-snmp gives the time of its next time-out for this session; block set means it has none.
    snmp_sess_select_info2_flags(s->sp, &numfds, &fds, &tv, &block, NETSNMP_SELECT_NOALARMS);
    // The session's bit is cleared so the shared set stays empty between calls.
    NETSNMP_LARGE_FD_CLR(s->fd, &fds);
    if (block)
        return;
    s->timer = Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    timers.insert({*s->timer, s});
}

void SnmpEngine::Impl::read_session(Session* s)
{
    // The session's socket is put in the set only for this read.
    NETSNMP_LARGE_FD_SET(s->fd, &fds);
    snmp_sess_read2(s->sp, &fds);
    NETSNMP_LARGE_FD_CLR(s->fd, &fds);
    // Checked again before the timer is read anew.
    if (sessions.count(s))
        update_timer(s);
}

void SnmpEngine::Impl::fire_timers()
{
    const auto now = Clock::now();
    std::vector<Session*> due;
    // Due sessions are collected first, as update_timer changes the timers set.
    for (auto it = timers.begin(); it != timers.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (Session* s : due) {
        if (!sessions.count(s))
            continue;
        // net-snmp resends or times out the session's PDUs here; time-outs come back through the
        // callback.
        snmp_sess_timeout(s->sp);
        update_timer(s);
    }
}

void SnmpEngine::Impl::fire_deadlines()
{
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const quint64 id = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        auto it = requests.find(id);
        if (it == requests.end())
            continue;
        Request& r = *it->second;
        // Cleared before finish, so drop does not look for the entry just erased.
        r.deadline = {};
        finish(r, {SnmpErrorKind::Budget, QStringLiteral("Обход на %1 не уложился в %2 с; остановлен.")
                                              .arg(r.target.address)
                                              .arg(r.plan.budget_ms / 1000.0, 0, 'f', 1)});
    }
}

// With only_expired, closes every session idle for kIdleKeep; without, closes exactly the oldest
// idle one, expired or not. Then pending requests get the room.
void SnmpEngine::Impl::close_idle(bool only_expired)
{
    const auto now = Clock::now();
    while (!idle.empty()) {
        auto [since, s] = *idle.begin();
        if (only_expired && now - since < kIdleKeep)
            break;
        idle.erase(idle.begin());
        s->idle_since.reset();
        close_session(s);
        if (!only_expired)
            break;
    }
    if (!pending.empty())
        start_pending();
}

void SnmpEngine::Impl::start_pending()
{
    // Stops at either limit; ids of requests dropped meanwhile are skipped.
    while (!pending.empty() && sessions.size() < max_sessions && active < max_active) {
        const quint64 id = pending.front();
        pending.pop_front();
        auto it = requests.find(id);
        if (it != requests.end())
            attach(*it->second);
    }
}

// ---------------------------------------------------------------------------

SnmpPoller::SnmpPoller(QObject* parent)
    : QObject(parent), client_(std::make_shared<SnmpClient>()), engine_(SnmpEngine::shared())
{
    qRegisterMetaType<SnmpResult>();
    // The poller's own eventfd: the engine writes it, the Qt event loop reads it through the
    // notifier.
    client_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (client_->wake_fd < 0)
        throw std::runtime_error("eventfd failed");
    notifier_ = new QSocketNotifier(static_cast<qintptr>(client_->wake_fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        std::uint64_t count = 0;
        // Reading resets the counter, so one read answers every write before it.
        [[maybe_unused]] const auto n = ::read(client_->wake_fd, &count, sizeof count);
        _deliver();
    });
}

SnmpPoller::~SnmpPoller()
{
    // The notifier goes before its descriptor is closed.
    delete notifier_;
    {
        // Under the client's lock, so the engine's finish sees -1 and never writes to a closed
        // descriptor; queued results are discarded.
        std::lock_guard lock(client_->mutex);
        ::close(client_->wake_fd);
        client_->wake_fd = -1;
        client_->inbox.clear();
    }
    // The engine drops every request of this client in its own turn.
    engine_->cancel_client(client_);
}

quint64 SnmpPoller::get(const SnmpTarget& target, const QList<SnmpOid>& oids)
{
    const quint64 id = engine_->submit_get(client_, target, oids);
    // Only ids in outstanding_ are emitted by _deliver.
    outstanding_.insert(id);
    return id;
}

quint64 SnmpPoller::walk(const SnmpTarget& target, const SnmpWalkPlan& plan)
{
    const quint64 id = engine_->submit_walk(client_, target, plan);
    outstanding_.insert(id);
    return id;
}

void SnmpPoller::cancel(quint64 request_id)
{
    // An answer already on its way is dropped here.
    if (outstanding_.remove(request_id))
        engine_->cancel(request_id);
}

void SnmpPoller::_deliver()
{
    std::vector<std::pair<quint64, SnmpResult>> batch;
    {
        std::lock_guard lock(client_->mutex);
        // Taken under the lock, emitted outside it, so the engine's thread never waits on slots.
        batch.swap(client_->inbox);
    }
    // A receiver may delete the poller from its slot.
    const QPointer<SnmpPoller> alive(this);
    for (const auto& [id, result] : batch) {
        if (!alive)
            return;
        // remove succeeds once per id, so a cancelled request emits nothing and none emits twice.
        if (outstanding_.remove(id))
            Q_EMIT finished(id, result);
    }
}
