#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class ArchiveStore;
class TokenFile;

// The self-hosted sync service over HTTPS (Boost.Beast on Asio, OpenSSL):
//   GET  /api/v1/{id}/info                 newest archive's document, 404 when none
//   POST /api/v1/{id}/push                 multipart/form-data, part "file";
//                                          If-Match: "V" / If-None-Match: * → 412;
//                                          Kestrune-Profile: the profile's name, kept
//                                          with the version and shown in its document
//   GET  /api/v1/{id}/pull[?version=V]     the newest archive, or version V
//   GET  /api/v1/{id}/versions             every kept version, newest first
// for the tokens in its token file. The headers of a request are judged
// before its body is read, so a refused upload costs nothing; an accepted one
// goes to a file as it arrives and is cut off at the limit. Each thread runs
// an event loop of its own, and a connection stays on one loop from accept to
// close; what a connection has already received, or its socket will take, is
// moved in one turn of the loop: a slow client delays only itself.
class SyncService {
public:
    struct Options {
        std::uint64_t max_upload = 64ULL * 1024 * 1024;
        // Past it, a newcomer takes the place of a connection that has sent
        // nothing yet, or waits for a slot; one address may hold an eighth
        // (at least 8) with connections that have not sent a request yet.
        int max_connections = 512;
        // A new connection must finish TLS and its request headers in this time.
        std::chrono::milliseconds header_timeout{10000};
        // Longest pause while a body is read or a reply written, and between
        // requests on a kept-alive connection.
        std::chrono::milliseconds idle_timeout{30000};
        // Longest wait for a client to take an answer to a request without an
        // accepted token, or to take the answers of requests it sent ahead
        // before it is served again.
        std::chrono::milliseconds write_timeout{3000};
        int threads = 4;
    };

    static constexpr std::uint64_t kDefaultMaxUpload = 64ULL * 1024 * 1024;

    SyncService(ArchiveStore& store, TokenFile& tokens, const std::string& cert_file, const std::string& key_file,
                Options options);
    ~SyncService();

    // Binds and starts accepting; returns the bound port. Throws std::exception.
    unsigned short listen(const std::string& address, unsigned short port);
    // Serves until stop() or SIGINT/SIGTERM.
    void run();
    void stop();

    // Service ids are plain names: they become folder names.
    static bool valid_service_id(const std::string& id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
