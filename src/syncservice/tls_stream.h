#pragma once

// A TLS stream for the service's connections that moves data to and from the
// socket in large pieces: one read from the socket takes up to 64 KiB (four
// records), and a write hands all the records of a 64 KiB body chunk to the
// socket at once. Asio's own stream goes through a 17 KiB buffer pair, so
// every record costs a system call and a turn through the scheduler (1 MiB
// is 64 records each way). OpenSSL works on two memory buffers; this class
// carries bytes between them and the TCP stream, whose time-outs apply to
// every asynchronous step. read_ready() and write_ready() do the same without
// waiting, for callers that move many pieces in one turn of their loop.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <string>

namespace syncservice {

class TlsStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    TlsStream(boost::asio::ip::tcp::socket&& socket, SSL_CTX* context) : next_(std::move(socket))
    {
        ssl_ = SSL_new(context);
        from_net_ = BIO_new(BIO_s_mem());
        to_net_ = BIO_new(BIO_s_mem());
        // An empty buffer means "more to come", not the end of the stream.
        BIO_set_mem_eof_return(from_net_, -1);
        BIO_set_mem_eof_return(to_net_, -1);
        SSL_set_bio(ssl_, from_net_, to_net_);  // owned by ssl_ from here on
        SSL_set_accept_state(ssl_);
    }
    ~TlsStream() { SSL_free(ssl_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{*this, false}, token,
                                                                                   next_);
    }

    // Waits for the peer's first bytes and keeps them for the handshake: a
    // connection that has sent nothing yet can be told apart from one
    // under way.
    template <class Token>
    auto async_await_first_bytes(Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(FirstBytesOp{*this, false}, token,
                                                                                   next_);
    }

    // Sends the closing alert; does not wait for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{*this, false}, token,
                                                                                  next_);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<Buffers>{*this, buffers}, token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<Buffers>{*this, buffers}, token, next_);
    }

    // Decrypted bytes into `b` from what has arrived already, without
    // waiting: 0 (and no error) when nothing has, or when records must be
    // sent first (the asynchronous read does that).
    std::size_t read_ready(boost::asio::mutable_buffer b, boost::system::error_code& ec)
    {
        ec = {};
        for (;;) {
            ERR_clear_error();
            std::size_t got = 0;
            const int rc = SSL_read_ex(ssl_, b.data(), b.size(), &got);
            if (rc == 1)
                return got;
            const int code = SSL_get_error(ssl_, rc);
            if (code != SSL_ERROR_WANT_READ) {
                ec = ssl_error(code);
                return 0;
            }
            if (BIO_ctrl_pending(to_net_) > 0)
                return 0;
            const ssize_t n = ::recv(next_.socket().native_handle(), in_.data(), in_.size(), MSG_DONTWAIT);
            if (n > 0) {
                feed(std::size_t(n));
                continue;
            }
            if (n == 0) {
                ec = boost::asio::ssl::error::stream_truncated;
                return 0;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ec = {errno, boost::system::system_category()};
            return 0;
        }
    }

    // Encrypts `b` and hands the records to the socket as far as it takes
    // them now; the rest stays in unsent() until the caller has written it
    // (then mark_sent()). Only while nothing is unsent.
    void write_ready(boost::asio::const_buffer b, boost::system::error_code& ec)
    {
        ec = {};
        ERR_clear_error();
        std::size_t put = 0;
        if (b.size() > 0) {
            if (const int rc = SSL_write_ex(ssl_, b.data(), b.size(), &put); rc != 1) {
                ec = ssl_error(SSL_get_error(ssl_, rc));
                return;
            }
        }
        sent_ = 0;
        if (!take_output()) {
            out_.clear();  // nothing to send, and nothing left of an earlier write
            return;
        }
        while (sent_ < out_.size()) {
            const ssize_t n = ::send(next_.socket().native_handle(), out_.data() + sent_, out_.size() - sent_,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent_ += std::size_t(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            else {
                ec = {n < 0 ? errno : EPIPE, boost::system::system_category()};
                return;
            }
        }
    }
    boost::asio::const_buffer unsent() const { return {out_.data() + sent_, out_.size() - sent_}; }
    void mark_sent() { sent_ = out_.size(); }

    // Bytes of records made for the socket so far; all of them have been
    // handed to it whenever no write is under way.
    std::uint64_t bytes_out() const { return bytes_out_; }

private:
    static constexpr std::size_t kPiece = 64 * 1024;

    next_layer_type next_;
    SSL* ssl_ = nullptr;
    BIO* from_net_ = nullptr;
    BIO* to_net_ = nullptr;
    std::array<char, kPiece> in_;  // one read from the socket
    std::string out_;              // records on their way to the socket
    std::size_t sent_ = 0;         // of out_, by write_ready()
    std::uint64_t bytes_out_ = 0;
    std::string gathered_;         // the pieces of one write, for one record

    // Moves what OpenSSL has written into out_; false when there is nothing.
    bool take_output()
    {
        const std::size_t pending = BIO_ctrl_pending(to_net_);
        if (pending == 0)
            return false;
        out_.resize(pending);
        const int n = BIO_read(to_net_, out_.data(), int(pending));
        out_.resize(n > 0 ? std::size_t(n) : 0);
        bytes_out_ += out_.size();
        return !out_.empty();
    }

    void feed(std::size_t n) { BIO_write(from_net_, in_.data(), int(n)); }

    static boost::system::error_code ssl_error(int code)
    {
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        if (code == SSL_ERROR_ZERO_RETURN)
            return boost::asio::error::eof;
        if (e != 0)
            return {int(e), boost::asio::error::get_ssl_category()};
        return boost::asio::ssl::error::stream_truncated;
    }

    struct HandshakeOp {
        TlsStream& s;
        bool wrote;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0)
        {
            if (ec) {
                self.complete(ec);
                return;
            }
            if (n > 0 && !wrote)
                s.feed(n);
            wrote = false;
            ERR_clear_error();
            const int rc = SSL_do_handshake(s.ssl_);
            const int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl_, rc);
            if (s.take_output()) {
                // Sent first, whatever comes next (the alert of a failed
                // handshake included); then this runs again.
                if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
                    // Best effort, and never waiting for a peer that does
                    // not read: the connection ends here anyway.
                    boost::system::error_code ignored;
                    s.next_.socket().non_blocking(true, ignored);
                    boost::asio::write(s.next_.socket(), boost::asio::buffer(s.out_), ignored);
                    self.complete(ssl_error(code));
                    return;
                }
                wrote = true;
                boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
                return;
            }
            if (code == SSL_ERROR_NONE) {
                self.complete({});
                return;
            }
            if (code != SSL_ERROR_WANT_READ) {
                self.complete(ssl_error(code));
                return;
            }
            s.next_.async_read_some(boost::asio::buffer(s.in_), std::move(self));
        }
    };

    struct FirstBytesOp {
        TlsStream& s;
        bool read;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0)
        {
            if (!read) {
                read = true;
                s.next_.async_read_some(boost::asio::buffer(s.in_), std::move(self));
                return;
            }
            if (!ec)
                s.feed(n);
            self.complete(ec);
        }
    };

    struct ShutdownOp {
        TlsStream& s;
        bool wrote;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0)
        {
            if (wrote || ec) {
                self.complete(ec);
                return;
            }
            ERR_clear_error();
            SSL_shutdown(s.ssl_);
            wrote = true;
            if (s.take_output()) {
                boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
                return;
            }
            boost::asio::post(s.get_executor(), std::move(self));
        }
    };

    template <class Buffers>
    struct ReadOp {
        TlsStream& s;
        Buffers buffers;
        enum class Step { start, after_read, after_write, done } step = Step::start;
        std::size_t total = 0;
        boost::system::error_code result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0)
        {
            switch (step) {
            case Step::done:
                self.complete(result, total);
                return;
            case Step::after_read:
                if (ec) {
                    self.complete(ec, 0);
                    return;
                }
                s.feed(n);
                break;
            case Step::after_write:
                if (ec || total > 0) {
                    self.complete(ec, ec ? 0 : total);
                    return;
                }
                break;
            case Step::start:
                break;
            }
            if (boost::asio::buffer_size(buffers) == 0)
                return finish(self, {});
            ERR_clear_error();
            int code = SSL_ERROR_NONE;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && code == SSL_ERROR_NONE; ++it) {
                boost::asio::mutable_buffer b = *it;
                while (b.size() > 0) {
                    std::size_t got = 0;
                    const int rc = SSL_read_ex(s.ssl_, b.data(), b.size(), &got);
                    if (rc != 1) {
                        code = SSL_get_error(s.ssl_, rc);
                        break;
                    }
                    b += got;
                    total += got;
                }
            }
            // Reading can make records to send (an answer to a key update).
            if (s.take_output()) {
                step = Step::after_write;
                boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
                return;
            }
            if (total > 0)
                return finish(self, {});
            if (code == SSL_ERROR_WANT_READ) {
                step = Step::after_read;
                s.next_.async_read_some(boost::asio::buffer(s.in_), std::move(self));
                return;
            }
            finish(self, ssl_error(code));
        }

        // Never from within the call that started the read: posted.
        template <class Self>
        void finish(Self& self, boost::system::error_code ec)
        {
            if (step != Step::start) {
                self.complete(ec, total);
                return;
            }
            result = ec;
            step = Step::done;
            boost::asio::post(s.get_executor(), std::move(self));
        }
    };

    template <class Buffers>
    struct WriteOp {
        TlsStream& s;
        Buffers buffers;
        bool wrote = false;
        std::size_t total = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0)
        {
            if (wrote || ec) {
                self.complete(ec, ec ? 0 : total);
                return;
            }
            wrote = true;
            // An HTTP answer comes as a status line, fields and body in
            // separate pieces: each piece written alone would be a record of
            // its own (eight for a short answer). Up to kPiece of them are
            // gathered and written at once; a large first piece goes as it is.
            boost::asio::const_buffer whole;
            std::size_t pieces = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer b = *it;
                if (b.size() == 0)
                    continue;
                if (pieces++ == 0)
                    whole = b;
                else
                    break;
            }
            if (pieces > 1 && whole.size() < kPiece) {
                s.gathered_.clear();
                for (auto it = boost::asio::buffer_sequence_begin(buffers);
                     it != boost::asio::buffer_sequence_end(buffers) && s.gathered_.size() < kPiece; ++it) {
                    const boost::asio::const_buffer b = *it;
                    s.gathered_.append(static_cast<const char*>(b.data()),
                                       std::min(b.size(), kPiece - s.gathered_.size()));
                }
                whole = boost::asio::buffer(s.gathered_);
            }
            ERR_clear_error();
            if (whole.size() > 0) {
                const int rc = SSL_write_ex(s.ssl_, whole.data(), whole.size(), &total);
                if (rc != 1) {
                    const boost::system::error_code error = ssl_error(SSL_get_error(s.ssl_, rc));
                    boost::asio::post(s.get_executor(), [self = std::move(self), error]() mutable {
                        self.complete(error, 0);
                    });
                    return;
                }
            }
            if (!s.take_output()) {
                boost::asio::post(s.get_executor(), std::move(self));
                return;
            }
            boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
        }
    };
};

}  // namespace syncservice
