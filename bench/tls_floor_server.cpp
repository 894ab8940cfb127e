// The least an HTTPS server can do for bench_sync_service's load: a fixed set
// of threads, each taking one connection at a time on blocking OpenSSL
// sockets, a push's archive kept in memory (one copy), a pull answered from
// there. No disk, no hashing, no versions, no
// token check, no limits: what it reaches under the same clients on the same
// machine is a ceiling for the real service, not a service.
//
// Usage: tls_floor_server --listen 127.0.0.1:PORT --cert FILE --key FILE
// (other arguments are ignored; "--add-token" prints a dummy token).

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<const std::string>> g_archives;  // by request path without its call

bool write_all(SSL* ssl, const std::string& data)
{
    std::size_t written = 0;
    return data.empty() || SSL_write_ex(ssl, data.data(), data.size(), &written) == 1;
}

// The archive inside the one-part multipart body that starts at `from`:
// between the part's headers and the closing delimiter.
std::string file_part(const std::string& in, std::size_t from)
{
    const std::size_t start = in.find("\r\n\r\n", from);
    const std::size_t end = in.rfind("\r\n--");
    if (start == std::string::npos || end == std::string::npos || end < start + 4)
        return {};
    return std::string(in, start + 4, end - start - 4);
}

// Appends what one read gives straight to `in`; false at the end.
bool read_more(SSL* ssl, std::string& in)
{
    constexpr std::size_t kPiece = 64 * 1024;
    const std::size_t size = in.size();
    in.resize(size + kPiece);
    std::size_t got = 0;
    const bool ok = SSL_read_ex(ssl, in.data() + size, kPiece, &got) == 1;
    in.resize(size + (ok ? got : 0));
    return ok;
}

void serve(SSL_CTX* context, int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string in;
        in.reserve(1100 * 1024);
        std::size_t header_end = std::string::npos;
        while (header_end == std::string::npos && read_more(ssl, in))
            header_end = in.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            const std::string head = in.substr(0, header_end);
            const std::size_t length_at = head.find("Content-Length: ");
            const std::size_t length =
                length_at == std::string::npos ? 0 : std::strtoul(head.c_str() + length_at + 16, nullptr, 10);
            std::string path = head.substr(head.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            const std::string key = path.substr(0, path.rfind('/'));
            while (in.size() - header_end - 4 < length && read_more(ssl, in)) {
            }
            if (head.rfind("POST ", 0) == 0) {
                auto archive = std::make_shared<const std::string>(file_part(in, header_end + 4));
                {
                    const std::lock_guard lock(g_mutex);
                    g_archives[key] = std::move(archive);
                }
                write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            } else {
                std::shared_ptr<const std::string> archive;
                {
                    const std::lock_guard lock(g_mutex);
                    archive = g_archives[key];
                }
                const std::size_t size = archive ? archive->size() : 0;
                if (write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                       "\r\nConnection: close\r\n\r\n") &&
                    archive)
                    write_all(ssl, *archive);
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string listen, cert, key;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--add-token") {
            std::printf("floor-token\n");
            return 0;
        }
        if (i + 1 < argc && a == "--listen")
            listen = argv[++i];
        else if (i + 1 < argc && a == "--cert")
            cert = argv[++i];
        else if (i + 1 < argc && a == "--key")
            key = argv[++i];
    }
    const std::size_t colon = listen.rfind(':');
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (colon == std::string::npos || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "usage: tls_floor_server --listen ADDRESS:PORT --cert FILE --key FILE\n");
        return 1;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(std::atoi(listen.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 1024) != 0) {
        std::perror("tls_floor_server");
        return 1;
    }
    std::printf("listening on %s\n", listen.c_str());
    std::fflush(stdout);
    // More threads than the benchmark has clients; no thread is ever made
    // or ended per connection.
    constexpr int kThreads = 64;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([server, context] {
            for (;;)
                if (const int fd = ::accept(server, nullptr, nullptr); fd >= 0)
                    serve(context, fd);
        });
    for (std::thread& t : threads)
        t.join();
}
