#include "syncservice/sync_service.h"

#include "syncservice/archive_store.h"
#include "syncservice/multipart_form.h"
#include "syncservice/tls_stream.h"
#include "syncservice/token_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

// GCC 12 takes Asio's sized delete of a coroutine frame for a mismatch with
// its allocation (a false positive on every awaitable function).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;
// Most of an upload taken in one turn of the event loop.
constexpr std::size_t kTurnBytes = 1024 * 1024;
// After refusing a request whose body was not read, this much of it is read
// and dropped (or for this long) before the connection is closed, so that
// the client gets to read the answer instead of a reset.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};

// Answers a connection may have on their way to a client that sends
// requests ahead of reading them; beyond that it is served again only once
// the client takes them.
constexpr std::size_t kUnreadAnswers = 4;

using Stream = syncservice::TlsStream;
using Parser = http::request_parser<http::buffer_body>;

enum class Stage {
    silent,   // accepted, nothing received yet
    opening,  // TLS handshake and the first request's headers under way
    waiting,  // kept alive between requests
    busy,     // a request being served
    evicted,  // closed while silent to make room
};

struct Connection {
    Connection(tcp::socket&& socket, ssl::context& tls, std::uint64_t serial, std::string address, Stage stage)
        : fd(socket.native_handle()), stream(std::move(socket), tls.native_handle()), serial(serial),
          address(std::move(address)), stage(stage)
    {
    }
    // Looked at from the accept loop, where the socket object is not to be
    // touched; once closed the number may name another file, which a peek
    // cannot harm.
    const int fd;
    Stream stream;
    std::uint64_t serial;
    std::string address;   // of the peer, for the limit per address
    std::size_t loop = 0;  // the index of the event loop it lives on
    // Only a silent connection is ever closed to make room (by whoever
    // moves it from silent first).
    std::atomic<Stage> stage;
    bool unproven = true;  // counted in unproven_at; under connections_mutex
    bool trusted = false;  // the request being served had an accepted token
    // stream.bytes_out() at the end of each answer the client may not have taken yet.
    std::deque<std::uint64_t> answer_ends;
};

// Connections from one IPv4 address, or one IPv6 /64, share a limit.
std::string address_key(const tcp::socket& socket)
{
    beast::error_code ec;
    asio::ip::address a = socket.remote_endpoint(ec).address();
    if (ec)
        return {};
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) {
        asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string();
    }
    return a.to_string();
}

// Something from the client is waiting to be read already.
bool has_spoken(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::string to_std(beast::string_view s)
{
    return std::string(s.data(), s.size());
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

// "V" (quotes and a weak marker dropped) from an If-Match value.
std::string entity_tag(std::string_view value)
{
    std::string v = trim(value);
    if (v.rfind("W/", 0) == 0)
        v.erase(0, 2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// "%XX" escapes decoded; anything else kept as it is.
std::string percent_decoded(std::string_view s)
{
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && digit(s[i + 1]) >= 0 && digit(s[i + 2]) >= 0) {
            out += char(digit(s[i + 1]) * 16 + digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// The upload on its way in: removed unless it became a version.
struct Incoming {
    fs::path path;
    int fd = -1;
    ~Incoming()
    {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

std::string hex(const unsigned char* bytes, unsigned int length)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::string etag;
};

Reply text(http::status status, std::string body)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply json(http::status status, std::string body, std::string etag = {})
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.etag = std::move(etag);
    return r;
}

}  // namespace

struct SyncService::Impl {
    Impl(ArchiveStore& store, TokenFile& tokens, Options options)
        : store(store), tokens(tokens), options(options), loops(make_loops(options.threads)),
          tls(ssl::context::tls_server), acceptor(*loops.front()), signals(*loops.front(), SIGINT, SIGTERM),
          room(*loops.front())
    {
        for (const auto& loop : loops)
            keep_running.push_back(asio::make_work_guard(*loop));
    }

    // One event loop per thread, each run by that thread alone: a
    // connection lives on one loop from accept to close, so its handlers
    // never run at once and need no strand, and the threads share no queue.
    static std::vector<std::unique_ptr<asio::io_context>> make_loops(int count)
    {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (int i = 0; i < std::max(1, count); ++i)
            loops.push_back(std::make_unique<asio::io_context>(1));
        return loops;
    }

    ArchiveStore& store;
    TokenFile& tokens;
    std::mutex tokens_mutex;
    Options options;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    // Connections open on each loop; a new one goes to the least busy.
    std::unique_ptr<std::atomic<int>[]> open_on = std::make_unique<std::atomic<int>[]>(loops.size());
    // Flushing an upload to disk can take a tenth of a second; it waits here
    // instead of holding a thread that serves connections.
    asio::thread_pool disk{16};
    ssl::context tls;
    tcp::acceptor acceptor;
    asio::signal_set signals;

    std::mutex connections_mutex;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;  // by age
    // Connections per address that have not yet sent a request's headers.
    std::map<std::string, int> unproven_at;
    std::uint64_t next_serial = 0;
    // The accept loop waits on it, on the first loop, while every slot is
    // taken by a connection that is not to be closed; a freed slot cancels it.
    asio::steady_timer room;

    // A share of the slots, so that one address cannot hold them all with
    // connections that never get to a request.
    int per_address_limit() const { return std::max(8, options.max_connections / 8); }

    bool accepts(const std::string& token)
    {
        const std::lock_guard lock(tokens_mutex);
        return tokens.accepts(QString::fromStdString(token));
    }

    awaitable<void> accept_loop();
    enum class Admission { admitted, refused, full };
    std::shared_ptr<Connection> admit(tcp::socket& socket, Admission& outcome);
    bool evict_silent(const std::string* address);
    void settle(Connection& c);
    void forget(Connection& c);
    awaitable<void> session(std::shared_ptr<Connection> c);
    awaitable<void> wait_for_reader(Connection& c);
    void answered(Connection& c) { c.answer_ends.push_back(c.stream.bytes_out()); }
    awaitable<bool> handle(Connection& c, beast::flat_buffer& buffer, Parser& parser);
    awaitable<bool> send(Connection& c, Parser& parser, const Reply& reply);
    awaitable<void> linger(Connection& c);
    awaitable<bool> pull(Connection& c, Parser& parser, const std::string& token_hash, const std::string& id,
                         const std::string& version);
    awaitable<bool> push(Connection& c, beast::flat_buffer& buffer, Parser& parser, const std::string& token_hash,
                         const std::string& id);
};

// A newcomer gets in when there is room, or by closing the oldest
// connection that has sent nothing yet, of its own address when that has
// used its share: a flood of bare connections then only replaces itself,
// while a client that has begun its handshake keeps its place. Otherwise an
// address over its share is refused, and any other newcomer waits for a slot.
std::shared_ptr<Connection> SyncService::Impl::admit(tcp::socket& socket, Admission& outcome)
{
    std::string address = address_key(socket);
    const bool spoken = has_spoken(socket.native_handle());
    const std::lock_guard lock(connections_mutex);
    if (const auto at = unproven_at.find(address); at != unproven_at.end() && at->second >= per_address_limit()) {
        if (!evict_silent(&address)) {
            outcome = Admission::refused;
            return nullptr;
        }
    }
    if (int(connections.size()) >= options.max_connections && !evict_silent(nullptr)) {
        outcome = Admission::full;
        return nullptr;
    }
    auto c = std::make_shared<Connection>(std::move(socket), tls, next_serial++, std::move(address),
                                          spoken ? Stage::opening : Stage::silent);
    connections.emplace(c->serial, c);
    ++unproven_at[c->address];
    outcome = Admission::admitted;
    return c;
}

// Under connections_mutex.
bool SyncService::Impl::evict_silent(const std::string* address)
{
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        const std::shared_ptr<Connection> c = it->second.lock();
        if (!c) {
            connections.erase(it);
            return true;
        }
        if (address && c->address != *address)
            continue;
        if (c->stage != Stage::silent)
            continue;
        Stage expected = Stage::silent;
        if (has_spoken(c->fd)) {
            // Its first bytes came before its loop got to them.
            c->stage.compare_exchange_strong(expected, Stage::opening);
            continue;
        }
        if (!c->stage.compare_exchange_strong(expected, Stage::evicted))
            continue;
        asio::post(c->stream.get_executor(), [c] {
            beast::error_code ignored;
            beast::get_lowest_layer(c->stream).socket().close(ignored);
        });
        connections.erase(it);
        settle(*c);
        return true;
    }
    return false;
}

// Under connections_mutex: the connection no longer counts for its address.
void SyncService::Impl::settle(Connection& c)
{
    if (!c.unproven)
        return;
    c.unproven = false;
    if (const auto at = unproven_at.find(c.address); at != unproven_at.end() && --at->second <= 0)
        unproven_at.erase(at);
}

void SyncService::Impl::forget(Connection& c)
{
    {
        const std::lock_guard lock(connections_mutex);
        connections.erase(c.serial);
        settle(c);
    }
    asio::post(*loops.front(), [this] { room.cancel(); });
}

awaitable<void> SyncService::Impl::accept_loop()
{
    for (;;) {
        beast::error_code ec;
        std::size_t chosen = 0;
        for (std::size_t i = 1; i < loops.size(); ++i)
            if (open_on[i] < open_on[chosen])
                chosen = i;
        asio::io_context& loop = *loops[chosen];
        tcp::socket socket = co_await acceptor.async_accept(loop, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors or similar: let connections end first.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        Admission outcome = Admission::full;
        std::shared_ptr<Connection> c = admit(socket, outcome);
        // Every slot taken by a connection that stays: the newcomer, and
        // those behind it in the listen queue, wait for one to end.
        while (outcome == Admission::full) {
            room.expires_after(std::chrono::seconds(1));
            co_await room.async_wait(asio::redirect_error(use_awaitable, ec));
            if (!acceptor.is_open())
                co_return;
            c = admit(socket, outcome);
        }
        if (!c)
            continue;  // refused: the socket closes here
        c->loop = chosen;
        ++open_on[chosen];
        const auto executor = c->stream.get_executor();
        asio::co_spawn(executor, session(std::move(c)), asio::detached);
    }
}

awaitable<void> SyncService::Impl::session(std::shared_ptr<Connection> c)
{
    auto& tcp_layer = beast::get_lowest_layer(c->stream);
    try {
        tcp_layer.expires_after(options.header_timeout);
        if (c->stage == Stage::silent) {
            co_await c->stream.async_await_first_bytes(use_awaitable);
            Stage seen = Stage::silent;
            if (!c->stage.compare_exchange_strong(seen, Stage::opening) && seen == Stage::evicted)
                throw beast::system_error(asio::error::operation_aborted);  // closed to make room
        }
        co_await c->stream.async_handshake(ssl::stream_base::server, use_awaitable);
        beast::flat_buffer buffer(kChunkBytes);
        bool first = true;
        for (;;) {
            if (!first) {
                c->stage = Stage::waiting;
                tcp_layer.expires_after(options.header_timeout);
            }
            Parser parser;
            parser.header_limit(kMaxHeaderBytes);
            // Counted against the limit while it is read (none would refuse any
            // Content-Length in this Beast).
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            co_await http::async_read_header(c->stream, buffer, parser, use_awaitable);
            if (first) {
                const std::lock_guard lock(connections_mutex);
                settle(*c);
            }
            c->stage = Stage::busy;
            c->trusted = false;
            co_await wait_for_reader(*c);
            if (!co_await handle(*c, buffer, parser))
                break;
            first = false;
        }
        tcp_layer.expires_after(std::chrono::seconds(2));
        beast::error_code ec;
        co_await c->stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    } catch (const std::exception&) {
        // Time-outs, resets and malformed requests all end the connection.
    }
    beast::error_code ignored;
    tcp_layer.socket().close(ignored);
    --open_on[c->loop];
    forget(*c);
}

awaitable<void> SyncService::Impl::wait_for_reader(Connection& c)
{
    // The client's kernel has taken what left the socket's queue; answers
    // further on are still ours to hold. Nothing signals their going, so the
    // queue is looked at again after growing pauses.
    if (c.answer_ends.size() < kUnreadAnswers)
        co_return;
    const auto deadline = std::chrono::steady_clock::now() + options.write_timeout;
    asio::steady_timer pause(c.stream.get_executor());
    for (std::chrono::milliseconds step{1};; step = std::min(step * 2, std::chrono::milliseconds(50))) {
        int queued = 0;
        if (::ioctl(beast::get_lowest_layer(c.stream).socket().native_handle(), SIOCOUTQ, &queued) != 0)
            queued = 0;
        const std::uint64_t taken = c.stream.bytes_out() - std::uint64_t(std::max(queued, 0));
        while (!c.answer_ends.empty() && c.answer_ends.front() <= taken)
            c.answer_ends.pop_front();
        if (c.answer_ends.size() < kUnreadAnswers)
            co_return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw beast::system_error(beast::error::timeout);
        pause.expires_after(step);
        co_await pause.async_wait(use_awaitable);
    }
}

awaitable<void> SyncService::Impl::linger(Connection& c)
{
    auto& tcp_layer = beast::get_lowest_layer(c.stream);
    tcp_layer.expires_after(kLingerTime);
    std::vector<char> sink(16 * 1024);
    std::size_t drained = 0;
    beast::error_code ec;
    while (drained < kLingerBytes && !ec)
        drained += co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
}

awaitable<bool> SyncService::Impl::send(Connection& c, Parser& parser, const Reply& reply)
{
    const auto& request = parser.get();
    // A body left unread cannot be skipped over to the next request; a
    // client without an accepted token gets one answer per connection.
    const bool keep = request.keep_alive() && parser.is_done() && c.trusted;
    http::response<http::string_body> response{reply.status, request.version()};
    response.set(http::field::content_type, reply.content_type);
    if (!reply.etag.empty())
        response.set(http::field::etag, "\"" + reply.etag + "\"");
    response.keep_alive(keep);
    response.body() = reply.body;
    response.prepare_payload();
    // An answer this short fits the socket at once unless the client stopped
    // reading: without a token it is not waited for long.
    beast::get_lowest_layer(c.stream).expires_after(c.trusted ? options.idle_timeout : options.write_timeout);
    co_await http::async_write(c.stream, response, use_awaitable);
    answered(c);
    if (!parser.is_done())
        co_await linger(c);
    co_return keep;
}

awaitable<bool> SyncService::Impl::handle(Connection& c, beast::flat_buffer& buffer, Parser& parser)
{
    const auto& request = parser.get();
    const std::string target = to_std(request.target());
    const std::size_t question = target.find('?');
    // Encoded slashes and dots stay encoded, so "..%2F" never becomes a path
    // component; the id check refuses them anyway.
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
    static const std::regex route(R"(^/api/v1/([^/]*)/(info|push|pull|versions)$)");
    std::smatch m;
    if (!std::regex_match(path, m, route))
        co_return co_await send(c, parser, text(http::status::not_found, "not found\n"));
    const std::string id = m[1].str();
    const std::string call = m[2].str();

    const std::string auth = to_std(request[http::field::authorization]);
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    if (!accepts(token))
        co_return co_await send(c, parser, text(http::status::unauthorized, "invalid or missing token\n"));
    c.trusted = true;
    if (!valid_service_id(id))
        co_return co_await send(c, parser, text(http::status::bad_request, "invalid service id\n"));
    const bool is_push = call == "push";
    if (request.method() != (is_push ? http::verb::post : http::verb::get))
        co_return co_await send(c, parser, text(http::status::method_not_allowed, "method not allowed\n"));

    const std::string token_hash = TokenFile::token_hash(QString::fromStdString(token)).toStdString();
    if (is_push)
        co_return co_await push(c, buffer, parser, token_hash, id);
    if (call == "pull")
        co_return co_await pull(c, parser, token_hash, id, query_value(query, "version"));
    // The folders could not be read: that is no answer about what is stored.
    const Reply unreadable = text(http::status::internal_server_error, "cannot read the stored archives\n");
    if (call == "info") {
        std::optional<StoredVersion> v;
        bool read = true;
        try {
            v = store.newest(token_hash, id);
        } catch (const std::exception&) {
            read = false;
        }
        if (!read)
            co_return co_await send(c, parser, unreadable);
        // The upload limit too, so a client can bound what it takes in a pull
        // and check what it is about to push (also when nothing is stored).
        if (!v)
            co_return co_await send(
                c, parser, json(http::status::not_found, "{\"max_upload\": " + std::to_string(options.max_upload) + "}"));
        std::string doc = v->json();
        doc.insert(doc.size() - 1, ", \"max_upload\": " + std::to_string(options.max_upload));
        co_return co_await send(c, parser, json(http::status::ok, doc, v->version()));
    }
    std::vector<StoredVersion> kept;
    bool read = true;
    try {
        kept = store.versions(token_hash, id);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read)
        co_return co_await send(c, parser, unreadable);
    std::string list = "[";
    for (const StoredVersion& v : kept)
        list += (list.size() > 1 ? ", " : "") + v.json();
    co_return co_await send(c, parser, json(http::status::ok, list + "]"));
}

awaitable<bool> SyncService::Impl::pull(Connection& c, Parser& parser, const std::string& token_hash,
                                         const std::string& id, const std::string& version)
{
    StoredVersion found;
    int fd = -1;
    bool read = true;
    try {
        fd = store.open(token_hash, id, version, found);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read)
        co_return co_await send(c, parser, text(http::status::internal_server_error, "cannot read the stored archives\n"));
    if (fd < 0) {
        const Reply missing = text(http::status::not_found, version.empty() ? "nothing stored yet\n" : "no such version\n");
        co_return co_await send(c, parser, missing);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    const auto& request = parser.get();
    const bool keep = request.keep_alive() && parser.is_done();
    http::response<http::buffer_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/zip");
    response.set(http::field::etag, "\"" + found.version() + "\"");
    response.content_length(found.size);
    response.keep_alive(keep);
    response.body().data = nullptr;
    response.body().more = true;
    // Beast writes the header; the body follows straight through the stream.
    http::response_serializer<http::buffer_body> serializer{response};
    auto& tcp_layer = beast::get_lowest_layer(c.stream);
    tcp_layer.expires_after(options.idle_timeout);
    co_await http::async_write_header(c.stream, serializer, use_awaitable);

    // The body goes out as the socket takes it, up to kTurnBytes a turn of
    // the event loop, and waits only when the socket's buffer is full.
    std::vector<char> chunk(kChunkBytes);
    std::uint64_t left = found.size;
    std::size_t this_turn = 0;
    while (left > 0) {
        const ssize_t n = ::read(fd, chunk.data(), std::size_t(std::min<std::uint64_t>(chunk.size(), left)));
        if (n <= 0)
            throw std::runtime_error("stored archive shorter than listed");
        left -= std::uint64_t(n);
        beast::error_code ec;
        c.stream.write_ready(asio::buffer(chunk.data(), std::size_t(n)), ec);
        if (ec)
            throw beast::system_error(ec);
        this_turn += std::size_t(n);
        if (c.stream.unsent().size() > 0) {
            tcp_layer.expires_after(options.idle_timeout);
            co_await asio::async_write(tcp_layer, c.stream.unsent(), use_awaitable);
            c.stream.mark_sent();
            this_turn = 0;
        } else if (this_turn >= kTurnBytes && left > 0) {
            co_await asio::post(c.stream.get_executor(), use_awaitable);
            this_turn = 0;
        }
    }
    answered(c);
    if (!parser.is_done())
        co_await linger(c);
    co_return keep;
}

awaitable<bool> SyncService::Impl::push(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                         const std::string& token_hash, const std::string& id)
{
    auto& request = parser.get();
    if (const auto length = parser.content_length(); length && *length > options.max_upload)
        co_return co_await send(c, parser, text(http::status::payload_too_large, "upload too large\n"));
    const QByteArray boundary = multipart_boundary(QByteArray::fromStdString(to_std(request[http::field::content_type])));
    const Reply bad_form =
        text(http::status::bad_request, "expected multipart/form-data with a part named \"file\"\n");
    if (boundary.isEmpty())
        co_return co_await send(c, parser, bad_form);

    ArchiveStore::Condition condition;
    if (request.find(http::field::if_match) != request.end()) {
        const std::string tag = entity_tag(to_std(request[http::field::if_match]));
        condition.kind = tag == "*" ? ArchiveStore::Condition::Kind::AnyStored : ArchiveStore::Condition::Kind::Version;
        condition.version = tag;
    } else if (trim(to_std(request[http::field::if_none_match])) == "*") {
        condition.kind = ArchiveStore::Condition::Kind::NothingStored;
    }
    // The profile the archive holds, percent-encoded UTF-8; optional.
    const std::string profile = percent_decoded(trim(to_std(request["Kestrune-Profile"])));
    if (!profile.empty() && !ArchiveStore::valid_profile_name(profile))
        co_return co_await send(c, parser, text(http::status::bad_request, "invalid profile name\n"));

    // Room under the quota for the whole upload, held while it arrives, so
    // that uploads in parallel cannot pass it together. A chunked one takes
    // room as it grows.
    struct Reservation {
        ArchiveStore& store;
        const std::string& token_hash;
        std::uint64_t held = 0;
        ~Reservation() { give_back(); }
        void give_back()
        {
            if (held > 0)
                store.release(token_hash, held);
            held = 0;
        }
    } reserved{store, token_hash};
    const Reply no_room = text(http::status::insufficient_storage, "storage quota exceeded\n");
    const Reply cannot_store = text(http::status::internal_server_error, "cannot store the archive\n");
    bool fits = true;
    bool readable = true;
    try {
        const std::uint64_t announced = parser.content_length().value_or(0);
        fits = store.reserve(token_hash, id, announced);
        if (fits)
            reserved.held = announced;
    } catch (const std::exception&) {
        readable = false;
    }
    if (!readable)
        co_return co_await send(c, parser, cannot_store);
    if (!fits)
        co_return co_await send(c, parser, no_room);

    if (lower(trim(to_std(request[http::field::expect]))) == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
        beast::get_lowest_layer(c.stream).expires_after(options.idle_timeout);
        co_await http::async_write(c.stream, go_on, use_awaitable);
    }

    Incoming incoming;
    try {
        incoming.fd = store.create_incoming(incoming.path);
    } catch (const std::exception&) {
    }
    if (incoming.fd < 0)
        co_return co_await send(c, parser, cannot_store);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    struct DigestFree {
        EVP_MD_CTX* ctx;
        ~DigestFree() { EVP_MD_CTX_free(ctx); }
    } digest_free{digest};
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    std::uint64_t file_bytes = 0;
    bool disk_failed = false;
    MultipartFileReader reader(std::string_view(boundary.constData(), std::size_t(boundary.size())), "file",
                               [&](const char* data, std::size_t size) {
                                   if (!write_all(incoming.fd, data, size)) {
                                       disk_failed = true;
                                       return false;
                                   }
                                   EVP_DigestUpdate(digest, data, size);
                                   file_bytes += size;
                                   return true;
                               });

    std::vector<char> chunk(kChunkBytes);
    std::uint64_t received = 0;
    auto& tcp_layer = beast::get_lowest_layer(c.stream);
    parser.eager(true);
    // What the connection holds already is taken in one go, up to
    // kTurnBytes: an upload then costs a few turns of the event loop instead
    // of one per piece, and the others still get theirs in between.
    std::size_t this_turn = 0;
    while (!parser.is_done()) {
        beast::error_code ec;
        bool need_more = buffer.size() == 0;
        if (!need_more) {
            request.body().data = chunk.data();
            request.body().size = chunk.size();
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_buffer)
                ec = {};
            need_more = ec == http::error::need_more;
            if (need_more)
                ec = {};
            if (ec)
                throw beast::system_error(ec);  // malformed: nobody to answer
            const std::size_t n = chunk.size() - request.body().size;
            received += n;
            if (received > options.max_upload)
                co_return co_await send(c, parser, text(http::status::payload_too_large, "upload too large\n"));
            if (received > reserved.held) {
                // In steps (each walks the token's folders), and no more
                // than needed near the quota.
                const std::uint64_t needed = received - reserved.held;
                std::uint64_t more = std::min(options.max_upload, std::max(received, 2 * reserved.held)) - reserved.held;
                bool grown = false;
                try {
                    grown = store.reserve(token_hash, id, more);
                    if (!grown && more > needed)
                        grown = store.reserve(token_hash, id, more = needed);
                } catch (const std::exception&) {
                    readable = false;
                }
                if (!readable)
                    co_return co_await send(c, parser, cannot_store);
                if (!grown)
                    co_return co_await send(c, parser, no_room);
                reserved.held += more;
            }
            if (n > 0 && !reader.feed(chunk.data(), n))
                break;
            if (!need_more && (used > 0 || n > 0))
                continue;
        }
        if (parser.is_done())
            break;
        const std::size_t room = buffer.max_size() - buffer.size();
        if (room == 0)
            throw beast::system_error(http::error::buffer_overflow);
        if (this_turn < kTurnBytes) {
            const std::size_t got = c.stream.read_ready(buffer.prepare(room), ec);
            if (ec)
                throw beast::system_error(ec);  // cut off: nobody to answer
            if (got > 0) {
                buffer.commit(got);
                this_turn += got;
                continue;
            }
        }
        if (this_turn >= kTurnBytes) {
            this_turn = 0;
            co_await asio::post(c.stream.get_executor(), use_awaitable);
            continue;
        }
        this_turn = 0;
        tcp_layer.expires_after(options.idle_timeout);
        const std::size_t got =
            co_await c.stream.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
        if (ec)
            throw beast::system_error(ec);  // cut off or timed out: nobody to answer
        buffer.commit(got);
    }
    if (disk_failed)
        co_return co_await send(c, parser, text(http::status::internal_server_error, "cannot store the archive\n"));
    if (!parser.is_done() || !reader.finish() || !reader.found())
        co_return co_await send(c, parser, bad_form);

    co_await asio::post(disk, use_awaitable);
    const bool flushed = ::fsync(incoming.fd) == 0;
    ::close(incoming.fd);
    incoming.fd = -1;
    if (!flushed) {
        co_await asio::post(c.stream.get_executor(), use_awaitable);
        co_return co_await send(c, parser, text(http::status::internal_server_error, "cannot store the archive\n"));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sum_length = 0;
    EVP_DigestFinal_ex(digest, sum, &sum_length);

    ArchiveStore::PublishResult result;
    bool stored = true;
    try {
        result = store.publish(token_hash, id, incoming.path, hex(sum, sum_length), file_bytes, condition, profile);
    } catch (const std::exception&) {
        stored = false;
    }
    reserved.give_back();  // stored, or not: it counts as what is kept now
    co_await asio::post(c.stream.get_executor(), use_awaitable);  // back on the connection's loop
    if (!stored)
        co_return co_await send(c, parser, text(http::status::internal_server_error, "cannot store the archive\n"));
    incoming.path.clear();  // renamed into place, or removed by the store
    switch (result.outcome) {
    case ArchiveStore::Outcome::ConditionFailed: {
        // Built apart: GCC 12 mishandles temporaries of a conditional inside co_await.
        Reply conflict = json(http::status::precondition_failed, "{}");
        if (result.current) {
            conflict.body = result.current->json();
            conflict.etag = result.current->version();
        }
        co_return co_await send(c, parser, conflict);
    }
    case ArchiveStore::Outcome::QuotaExceeded:
        co_return co_await send(c, parser, text(http::status::insufficient_storage, "storage quota exceeded\n"));
    case ArchiveStore::Outcome::Stored:
        break;
    }
    const StoredVersion& v = result.stored;
    co_return co_await send(c, parser,
                            json(http::status::ok,
                                 "{\"status\": \"ok\", \"size\": " + std::to_string(v.size) + ", \"version\": \"" +
                                     v.version() + "\", \"sha256\": \"" + v.sha256 + "\", \"updated_at\": \"" +
                                     v.updated_at() + "\"}",
                                 v.version()));
}

SyncService::SyncService(ArchiveStore& store, TokenFile& tokens, const std::string& cert_file,
                         const std::string& key_file, Options options)
    : impl_(std::make_unique<Impl>(store, tokens, options))
{
    impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    impl_->tls.use_certificate_chain_file(cert_file);
    impl_->tls.use_private_key_file(key_file, ssl::context::pem);
}

SyncService::~SyncService()
{
    stop();
}

bool SyncService::valid_service_id(const std::string& id)
{
    static const std::regex re("^[A-Za-z0-9_-]{1,64}$");
    return std::regex_match(id, re);
}

unsigned short SyncService::listen(const std::string& address, unsigned short port)
{
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(*impl_->loops.front(), impl_->accept_loop(), asio::detached);
    impl_->signals.async_wait([this](const beast::error_code& ec, int) {
        if (!ec)
            stop();
    });
    return impl_->acceptor.local_endpoint().port();
}

void SyncService::run()
{
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([this, i] { impl_->loops[i]->run(); });
    impl_->loops.front()->run();
    for (std::thread& t : threads)
        t.join();
}

void SyncService::stop()
{
    for (const auto& loop : impl_->loops)
        loop->stop();
}
